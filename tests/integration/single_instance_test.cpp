// One running instance per user: a later launch (another process) finds it,
// knocks on its socket and is told to leave. The running one has no thread
// for this; its dialog waits on the socket, as the tests here do.
#include <dirent.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"
#include "platform/posix/posix_single_instance.h"

namespace {

int ThreadCount() {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

// Waits on the instance socket as the dialog does and takes the knocks
// until `wanted` of this user's came; gives how many came.
int TakeKnocks(int wanted, int timeoutMs) {
    int taken = 0;
    uint64_t deadline = TestNowMs() + static_cast<uint64_t>(timeoutMs);
    while (taken < wanted && TestNowMs() < deadline) {
        pollfd entry = {SingleInstanceListenFd(), POLLIN, 0};
        if (poll(&entry, 1, 100) > 0) taken += SingleInstanceTakeKnocks();
    }
    return taken;
}

TEST(SingleInstanceTest, LaterLaunchesGiveOneAndBringTheFirstForward) {
    int threads = ThreadCount();
    ASSERT_EQ(PlatformBringRunningInstanceForward(), 0) << "no instance runs yet: this one becomes it";
    ASSERT_GE(SingleInstanceListenFd(), 0);
    EXPECT_EQ(ThreadCount(), threads) << "the running instance must not start a thread to listen";
    EXPECT_EQ(SingleInstanceTakeKnocks(), 0) << "nobody knocked yet";
    for (int launch = 1; launch <= 2; ++launch) {
        int code = RunInChild([] { return PlatformBringRunningInstanceForward(); }, 5000);
        EXPECT_EQ(code, 1) << "launch " << launch;
        EXPECT_EQ(TakeKnocks(1, 5000), 1) << "launch " << launch << " did not reach the running one";
    }
}

// The lock is a name that vanishes with its process: after a crash, the
// next launch runs. Made in a fresh network namespace (and so a fresh space
// of abstract names), apart from the other cases' instances.
TEST(SingleInstanceTest, CrashedInstanceLeavesNoLock) {
    int code = RunInChild([]() -> int {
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

// The abstract name held by something that never answers (bound, never
// listening: what another user may do to the name) stops no launch. The
// instance then lives in the user's runtime directory, where later
// launches find it. (A holder of another uid is tested under tmux, where
// a second user can be had.)
TEST(SingleInstanceTest, HeldNameThatNeverAnswersMovesTheInstanceToTheRuntimeDirectory) {
    ScratchDirectory runtime = MakeScratch();
    ASSERT_FALSE(runtime.path.empty());
    int code = RunInChild([&runtime]() -> int {
        if (setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1) != 0) return 10;
        int squatter = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        int length = snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "vestrel-%u",
                              static_cast<unsigned>(getuid()));
        socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(length));
        if (bind(squatter, reinterpret_cast<sockaddr*>(&address), size) != 0) return 11;

        if (PlatformBringRunningInstanceForward() != 0) return 1;
        if (SingleInstanceListenFd() < 0) return 2;
        struct stat socketFile;
        if (stat((runtime.path + "/vestrel.sock").c_str(), &socketFile) != 0 || !S_ISSOCK(socketFile.st_mode)) {
            return 3;
        }
        for (int launch = 0; launch < 2; ++launch) {
            if (RunInChild([] { return PlatformBringRunningInstanceForward(); }, 10000) != 1) return 4;
            if (TakeKnocks(1, 5000) != 1) return 5;
        }
        return 0;
    });
    RemoveScratch(runtime);
    EXPECT_EQ(code, 0) << "1: the held name stopped the launch; 2: no socket to knock on; "
                          "3: no socket in the runtime directory; 4: a later launch did not find the "
                          "instance; 5: the instance heard no knock";
}

}  // namespace
