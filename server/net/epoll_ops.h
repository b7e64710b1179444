#pragma once

#include <sys/socket.h>

#include <cstdint>

// The epoll plumbing the report listener and the web front share: each
// runs its own loop, and calls these for the steps that are the same.

// Out of descriptors, accepting stops for this long, then is tried again.
extern const int64_t kAcceptPauseMs;

// Watches fd for events, tagged with tag; *registered says whether it is
// watched already (a change) or not yet (an addition), and is set on
// success. 1 on success, 0 on failure.
int EpollWatch(int epollFd, int fd, void* tag, uint32_t events, int* registered);
// Stops watching fd if it is watched.
void EpollUnwatch(int epollFd, int fd, int* registered);

// Accepts one connection, non-blocking and close-on-exec, its address in
// *peer; -1 when none is waiting or accepting failed. Out of descriptors
// (or memory), the listening socket is taken out of epollFd and
// *pausedUntilMs set, since it stays readable and the loop would spin.
int AcceptConnection(int epollFd, int listenFd, sockaddr_storage* peer, int64_t* pausedUntilMs);

// Wakes the loop waiting on the eventfd wakeFd, and, in the loop, takes
// the wake-up.
void WakeLoop(int wakeFd);
void TakeWakeUp(int wakeFd);
