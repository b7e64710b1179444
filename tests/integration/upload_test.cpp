// One upload on the real platform against the test server, on the
// report host and port the program was built with, inside the test's own
// namespace: the bytes on the wire, and the one message each outcome ends with.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"
#include "report/report_server.h"
#include "report/upload.h"
#include "shell/settings.h"
#include "shell/status_log.h"

namespace {

const char kPassword[] = "p&ss=w+r%d x";  // every character that form encoding changes

std::vector<std::string> LogLines() {
    wchar_t text[1024];
    PlatformReadLog(mainDialog.load(), text, 1024);
    std::vector<std::string> lines;
    std::string line;
    for (const wchar_t* p = text; *p != 0; ++p) {
        if (*p == L'\r') continue;
        if (*p == L'\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(*p);
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        uint32_t address = 0;
        if (!PlatformLookupHost(kReportHost, &address) || (ntohl(address) >> 24) != 127) {
            GTEST_SKIP() << "the report host " << kReportHost << " is not this machine";
        }
        scratch = MakeScratch();
        ASSERT_FALSE(scratch.path.empty());
        strcpy(settings.login, "alice");
        strcpy(settings.password, kPassword);
        ClearLog();
    }
    void TearDown() override {
        StopTool(&server);
        RemoveScratch(scratch);
    }
    void Start(std::vector<std::string> arguments) {
        std::string listen = "127.0.0.1:" + std::to_string(kReportPort);
        arguments.insert(arguments.end(), {"--listen", listen, "--user", std::string("alice:") + kPassword,
                                           "--record", scratch.path + "/requests"});
        server = StartTool("vestrel_test_server", arguments);
        ASSERT_GT(server.pid, 0);
        ASSERT_EQ(ReadToolLine(&server, 5000), "vestrel_test_server: listening on " + listen);
    }
    // The log after one upload: the position line, "Connecting..." and the
    // one result message.
    void ExpectLog(const char* result) {
        std::vector<std::string> lines = LogLines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], "37.25 55.5 12.5");
        EXPECT_EQ(lines[1], "Connecting...");
        EXPECT_EQ(lines[2], result);
    }
    ScratchDirectory scratch;
    Tool server;
};

TEST_F(UploadTest, SendsTheFormEncodedReportAndSucceeds) {
    Start({});
    int descriptors = OpenDescriptorCount();
    SendPosition(55.5, 37.25, 12.5);
    ExpectLog("Sent successfully.");
    EXPECT_EQ(OpenDescriptorCount(), descriptors) << "the socket was left open";

    const std::string body = "v=1.1&l=alice&p=p%26ss%3Dw%2Br%25d+x&lat=55.5&lon=37.25&s=12.5";
    EXPECT_EQ(ReadWholeFile(scratch.path + "/requests"),
              std::string("POST http://") + kReportAuthority + kReportPath +
                  " HTTP/1.0\nAccept: text/html\nContent-Type: application/x-www-form-urlencoded\n"
                  "Content-Length: " + std::to_string(body.size()) + "\n\n" + body);
    std::string line = ReadToolLine(&server, 2000);
    EXPECT_NE(line.find("login=alice lat=55.5 lon=37.25 speed=12.5 result=1"), std::string::npos) << line;
}

// What the server answers becomes the message; a reply whose body arrives
// in a later segment, or late, is not lost.
TEST_F(UploadTest, EachAnswerEndsWithItsMessage) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{"--split"}, "Sent successfully."},
        {{"--late", "500"}, "Sent successfully."},
        {{"--close"}, "Service unavailable!"},
        {{"--status404"}, "Service unavailable!"},
    };
    for (const Case& c : cases) {
        Start(c.arguments);
        ClearLog();
        int descriptors = OpenDescriptorCount();
        SendPosition(55.5, 37.25, 12.5);
        SCOPED_TRACE(c.arguments[0]);
        ExpectLog(c.message);
        EXPECT_EQ(OpenDescriptorCount(), descriptors);
        StopTool(&server);
    }
    // The server's own verdicts on the login and the password.
    Start({});
    strcpy(settings.password, "wrong");
    ClearLog();
    SendPosition(55.5, 37.25, 12.5);
    ExpectLog("Wrong password!");
    strcpy(settings.login, "mallory");
    ClearLog();
    SendPosition(55.5, 37.25, 12.5);
    ExpectLog("Wrong login!");
}

TEST_F(UploadTest, NobodyListeningCannotOpenTheHost) {
    int descriptors = OpenDescriptorCount();
    SendPosition(55.5, 37.25, 12.5);
    ExpectLog("Can't open host!");
    EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

// A server that takes the report and never answers: the receive ends with
// its time-out and the upload with message 112, so the cycle goes on.
TEST_F(UploadTest, ServerThatNeverAnswersTimesOut) {
    Start({"--silent"});
    uint64_t start = TestNowMs();
    SendPosition(55.5, 37.25, 12.5);
    uint64_t waited = TestNowMs() - start;
    ExpectLog("Service unavailable!");
    EXPECT_GE(waited, static_cast<uint64_t>(kNetworkTimeoutMs));
    EXPECT_LT(waited, static_cast<uint64_t>(kNetworkTimeoutMs) + 10000);
}

// Without any interface up no data connection can be had: "Can't connect!"
// once the 15 s of the connection request have passed.
TEST_F(UploadTest, NoInterfaceUpCannotConnect) {
    int code = RunInChild([&]() -> int {
        if (unshare(CLONE_NEWNET) != 0) return 10;
        uint64_t start = TestNowMs();
        SendPosition(55.5, 37.25, 12.5);
        uint64_t waited = TestNowMs() - start;
        std::vector<std::string> lines = LogLines();
        if (lines.size() != 3 || lines[1] != "Connecting..." || lines[2] != "Can't connect!") return 1;
        if (waited < kDataConnectionTimeoutMs || waited > kDataConnectionTimeoutMs + 2000) return 2;
        return 0;
    }, 30000);
    EXPECT_EQ(code, 0) << "1: wrong log, 2: not within the connection request's 15 s, 10: no namespace";
}

// A report host whose name does not resolve: "Can't open host!". The child
// has its own network with an interface other than loopback up, so the data
// connection is there, and an /etc/hosts that does not name the host; no
// name server is reachable from it, so no query leaves the machine.
TEST_F(UploadTest, AHostThatDoesNotResolveCannotBeOpened) {
    ASSERT_TRUE(WriteFile(scratch.path + "/hosts", "# nothing\n"));
    ASSERT_TRUE(WriteFile(scratch.path + "/resolv.conf", "nameserver 127.0.0.1\n"));
    ASSERT_TRUE(WriteFile(scratch.path + "/nsswitch.conf", "hosts: files dns\n"));
    int code = RunInChild([&]() -> int {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return 10;
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 11;
        for (const char* name : {"hosts", "resolv.conf", "nsswitch.conf"}) {
            std::string file = std::string("/etc/") + name;
            if (mount((scratch.path + "/" + name).c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
        }
        if (system("PATH=$PATH:/usr/sbin:/sbin; ip link add vestrel0 type veth peer name vestrel1 &&"
                   " ip addr add 192.0.2.1/24 dev vestrel0 && ip link set vestrel0 up &&"
                   " ip link set vestrel1 up && ip link set lo up") != 0) {
            return 13;
        }
        uint32_t address = 0;
        if (PlatformLookupHost(kReportHost, &address) != 0) return 14;
        SendPosition(55.5, 37.25, 12.5);
        std::vector<std::string> lines = LogLines();
        if (lines.size() != 3 || lines[2] != "Can't open host!") return 1;
        return 0;
    }, 30000);
    EXPECT_EQ(code, 0) << "1: wrong log, 10-13: the private network could not be set up, 14: the host resolved";
}

}  // namespace
