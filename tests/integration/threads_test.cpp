// Threads, sleeping and the clock on pthreads and the monotonic clock.
#include <atomic>
#include <csignal>
#include <cstring>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"

namespace {

struct ThreadSeen {
    std::atomic<int> done{0};
    void* parameter = nullptr;
    pthread_t thread{};
    size_t stackSize = 0;
    int detachState = -1;
};

ThreadSeen seen;

uint32_t Observe(void* parameter) {
    seen.parameter = parameter;
    seen.thread = pthread_self();
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &seen.stackSize);
        pthread_attr_getdetachstate(&attributes, &seen.detachState);
        pthread_attr_destroy(&attributes);
    }
    seen.done.store(1);
    return 0;
}

bool WaitDone(int timeoutMs) {
    uint64_t deadline = TestNowMs() + static_cast<uint64_t>(timeoutMs);
    while (seen.done.load() == 0 && TestNowMs() < deadline) usleep(1000);
    return seen.done.load() != 0;
}

// The reader asks for a small stack and calls the dispatcher and parsers on
// it; every request gets at least 256 KiB, and a larger one is honoured.
TEST(ThreadsTest, StartsDetachedThreadWithParameterAndEnoughStack) {
    const size_t requests[] = {0, 1024, 64 * 1024, 4 * 1024 * 1024};
    for (size_t request : requests) {
        seen.done.store(0);
        int marker = 0;
        ASSERT_EQ(PlatformStartThread(Observe, &marker, request), 1) << request;
        ASSERT_TRUE(WaitDone(5000)) << "the thread never ran, request " << request;
        EXPECT_EQ(seen.parameter, &marker);
        EXPECT_FALSE(pthread_equal(seen.thread, pthread_self()));
        EXPECT_EQ(seen.detachState, PTHREAD_CREATE_DETACHED) << request;
        EXPECT_GE(seen.stackSize, request > 256 * 1024 ? request : 256 * 1024) << request;
    }
}

void Ignore(int) {}

// Signals that arrive during a sleep cut nanosleep short; the sleep goes on
// for what is left.
TEST(ThreadsTest, SleepLastsItsTimeThroughSignals) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = Ignore;  // no SA_RESTART
    struct sigaction previous;
    sigaction(SIGUSR1, &action, &previous);
    pthread_t sleeper = pthread_self();
    std::atomic<bool> sleeping{true};
    std::thread interrupter([&] {
        while (sleeping.load()) {
            pthread_kill(sleeper, SIGUSR1);
            usleep(10000);
        }
    });
    uint64_t start = PlatformNowMs();
    PlatformSleep(300);
    uint64_t slept = PlatformNowMs() - start;
    sleeping.store(false);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GE(slept, 300u);
}

TEST(ThreadsTest, ClockIsMonotonicMilliseconds) {
    timespec before;
    clock_gettime(CLOCK_MONOTONIC, &before);
    uint64_t first = PlatformNowMs();
    PlatformSleep(20);
    uint64_t second = PlatformNowMs();
    EXPECT_GE(second - first, 20u);
    uint64_t expected = static_cast<uint64_t>(before.tv_sec) * 1000 + static_cast<uint64_t>(before.tv_nsec) / 1000000;
    EXPECT_GE(first, expected);
    EXPECT_LT(first - expected, 1000u);
}

}  // namespace
