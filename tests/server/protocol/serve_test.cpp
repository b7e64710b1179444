// `serve` as a process: SIGTERM or SIGINT lets the reports it has taken be
// stored and answered, then it exits 0.
#include "server/commands/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "server/protocol/report_listener.h"
#include "server/web/web.h"
#include "tests/server/protocol/server_fixture.h"
#include "tests/server/store/make_position.h"

namespace {

// Runs RunServe in a child; gives its pid and the port it reports on. With
// `ask`, a thread of the child answers PR_GET_DUMPABLE (one byte on
// ask[1]) for each byte written to ask[0].
pid_t StartServe(const ServeOptions& options, const std::string& logPath, int* port, const int* ask = nullptr) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (ask != nullptr) {
            // The stop signals are for RunServe's sigwait: blocked before the
            // thread starts, so they are never delivered to it instead.
            sigset_t stop;
            sigemptyset(&stop);
            sigaddset(&stop, SIGTERM);
            sigaddset(&stop, SIGINT);
            pthread_sigmask(SIG_BLOCK, &stop, nullptr);
            std::thread([ask] {
                char byte;
                while (read(ask[0], &byte, 1) == 1) {
                    byte = static_cast<char>(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
                    if (write(ask[1], &byte, 1) != 1) return;
                }
            }).detach();
        }
        dup2(pipeFds[1], 2);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        _exit(RunServe(options));
    }
    close(pipeFds[1]);
    FILE* errors = fdopen(pipeFds[0], "r");
    char line[512];
    *port = 0;
    while (*port == 0 && std::fgets(line, sizeof line, errors) != nullptr) {
        std::sscanf(line, "vestrel-server: reports on port %d", port);
    }
    std::fclose(errors);
    return pid;
}

// SIGTERM from the service manager, SIGINT from Ctrl-C: the same ending.
class ServeStop : public ::testing::TestWithParam<int> {};

TEST_P(ServeStop, StoresAndAnswersWhatItHasTakenThenExitsZero) {
    std::string dir = MakeTempDir();
    ServeOptions options;
    options.listen = "127.0.0.1:0";
    options.store.sqlitePath = dir + "/serve.db";
    options.web = 0;
    options.runAsUser = "";
    const int kDevices = 16;
    {
        std::string error;
        Store* store = OpenStore(options.store, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        for (int d = 0; d < kDevices; ++d) ASSERT_TRUE(AddTestAccount(store, "d" + std::to_string(d), "pw"));
        CloseStore(store);
    }
    int port = 0;
    pid_t pid = StartServe(options, dir + "/log", &port);
    ASSERT_GT(pid, 0);
    ASSERT_GT(port, 0);

    // First reports: each pays its hash, so most are in flight at SIGTERM.
    std::vector<int> fds;
    for (int d = 0; d < kDevices; ++d) {
        int fd = ConnectTo(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, DeviceRequest("d" + std::to_string(d), "pw", "-12.5", "130.75", "3")));
        fds.push_back(fd);
    }
    ASSERT_EQ(kill(pid, GetParam()), 0);
    for (int d = 0; d < kDevices; ++d) {
        EXPECT_EQ(ReplyCode(ReadOnce(fds[d])), '1') << d;
        close(fds[d]);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    std::string error;
    Store* store = OpenStore(options.store, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    for (int d = 0; d < kDevices; ++d) {
        std::vector<Position> stored;
        ASSERT_TRUE(ReadPositions(store, RangeOf("d" + std::to_string(d), 0, INT64_MAX, 10), &stored, &error));
        ASSERT_EQ(stored.size(), 1u) << d;
        EXPECT_EQ(stored[0].latitude, -12.5);
        EXPECT_EQ(stored[0].longitude, 130.75);
    }
    CloseStore(store);
    std::ifstream log(dir + "/log");
    std::stringstream text;
    text << log.rdbuf();
    std::string lines = text.str();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), kDevices) << lines;
    RemoveDir(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServeStop, ::testing::Values(SIGTERM, SIGINT));

// A running serve cannot be dumped (its memory holds passwords being
// checked) unless asked to be.
TEST(Serve, IsNotDumpableUnlessAllowed) {
    for (int allow = 0; allow < 2; ++allow) {
        SCOPED_TRACE(allow ? "--allow-core-dumps" : "default");
        std::string dir = MakeTempDir();
        ServeOptions options;
        options.listen = "127.0.0.1:0";
        options.store.sqlitePath = dir + "/serve.db";
        options.web = 0;
        options.runAsUser = "";
        options.allowCoreDumps = allow;
        int question[2], answer[2];
        ASSERT_EQ(pipe(question), 0);
        ASSERT_EQ(pipe(answer), 0);
        const int ask[2] = {question[0], answer[1]};
        int port = 0;
        pid_t pid = StartServe(options, dir + "/log", &port, ask);
        ASSERT_GT(pid, 0);
        ASSERT_GT(port, 0);
        char byte = 'x';
        ASSERT_EQ(write(question[1], &byte, 1), 1);
        ASSERT_EQ(read(answer[0], &byte, 1), 1);
        EXPECT_EQ(byte, allow);
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        for (int fd : {question[0], question[1], answer[0], answer[1]}) close(fd);
        RemoveDir(dir);
    }
}

// A name is taken for --listen as for --web, and port 0 is any free one.
TEST(Serve, BothListenersTakeAHostNameAndPortZero) {
    int fd = -1;
    int port = 0;
    std::string error;
    ASSERT_TRUE(OpenListenSocket("localhost:0", &fd, &port, &error)) << error;
    EXPECT_GT(port, 0);
    close(fd);
    fd = -1;
    ASSERT_TRUE(OpenWebListenSocket("localhost:0", &fd, &error)) << error;
    close(fd);
    EXPECT_FALSE(OpenListenSocket("no-such-host.invalid:0", &fd, &port, &error));
    EXPECT_FALSE(error.empty());
}

TEST(Serve, AnAddressThatCannotBeHadFailsWithAReason) {
    ServeOptions options;
    // 99999 is above 65535, the highest TCP port. RunServe is called in the test process itself
    // here, so it has to return rather than start serving.
    options.listen = "127.0.0.1:99999";
    options.web = 0;
    options.store.sqlitePath = "/nonexistent/x.db";
    EXPECT_EQ(RunServe(options), 1);
}

}  // namespace
