// Shared by the tools: stop signals that end the main loop, waits that
// only those signals interrupt, and a monotonic clock.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <poll.h>

inline volatile sig_atomic_t stopRequested = 0;
// The stop signals are blocked except inside ToolWait, so one that comes
// between a test of stopRequested and a wait cannot be missed.
inline sigset_t waitMask;

inline void RequestStop(int) { stopRequested = 1; }

// Makes each of `signals` (ended by 0) a stop request; SIGPIPE is ignored.
inline void InstallStopSignals(const int* signals) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = RequestStop;
    sigset_t stops;
    sigemptyset(&stops);
    for (const int* s = signals; *s != 0; ++s) {
        sigaction(*s, &action, nullptr);
        sigaddset(&stops, *s);
    }
    signal(SIGPIPE, SIG_IGN);
    sigprocmask(SIG_BLOCK, &stops, &waitMask);
    for (const int* s = signals; *s != 0; ++s) sigdelset(&waitMask, *s);
}

inline int ToolWait(pollfd* entries, nfds_t count, uint64_t milliseconds) {
    timespec timeout;
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    return ppoll(entries, count, &timeout, &waitMask);
}

inline uint64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
