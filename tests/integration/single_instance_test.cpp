// One running instance per user: a later launch (another process) finds it,
// makes it come forward and is told to leave.
#include <atomic>
#include <csignal>

#include <sched.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"
#include "platform/posix/posix_single_instance.h"

namespace {

std::atomic<int> comeForwardCalls{0};

void CountComeForward() { comeForwardCalls.fetch_add(1); }

bool WaitCalls(int wanted, int timeoutMs) {
    uint64_t deadline = TestNowMs() + static_cast<uint64_t>(timeoutMs);
    while (comeForwardCalls.load() < wanted && TestNowMs() < deadline) usleep(5000);
    return comeForwardCalls.load() >= wanted;
}

TEST(SingleInstanceTest, LaterLaunchesGiveOneAndBringTheFirstForward) {
    singleInstanceComeForward = CountComeForward;
    ASSERT_EQ(PlatformBringRunningInstanceForward(), 0) << "no instance runs yet: this one becomes it";
    for (int launch = 1; launch <= 2; ++launch) {
        int code = RunInChild([] { return PlatformBringRunningInstanceForward(); }, 5000);
        EXPECT_EQ(code, 1) << "launch " << launch;
        EXPECT_TRUE(WaitCalls(launch, 5000)) << "launch " << launch << " did not reach the running one";
    }
    EXPECT_EQ(comeForwardCalls.load(), 2);
}

// The lock is a name that vanishes with its process: after a crash, the
// next launch runs. Made in a fresh network namespace (and so a fresh space
// of abstract names), apart from the other case's instance.
TEST(SingleInstanceTest, CrashedInstanceLeavesNoLock) {
    int code = RunInChild([]() -> int {
        singleInstanceComeForward = CountComeForward;
        if (unshare(CLONE_NEWNET) != 0) return 10;
        int ready[2];
        if (pipe(ready) != 0) return 11;
        pid_t first = fork();
        if (first == 0) {
            char result = static_cast<char>(PlatformBringRunningInstanceForward());
            if (write(ready[1], &result, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        char result = 9;
        if (read(ready[0], &result, 1) != 1 || result != 0) return 12;
        // While the first runs, this process is a later launch.
        if (RunInChild([] { return PlatformBringRunningInstanceForward(); }, 5000) != 1) return 1;
        kill(first, SIGKILL);
        if (WaitChild(first, 5000) != 128 + SIGKILL) return 13;
        if (PlatformBringRunningInstanceForward() != 0) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0) << "1: the running instance was not found; 2: a stale lock outlived the crash";
}

}  // namespace
