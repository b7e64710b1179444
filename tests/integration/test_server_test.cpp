// The test server (vestrel_test_server): its answers to good and bad
// reports, what it prints and stores, and each of its test modes. It runs
// on port 80 of the test's own namespace.
#include <csignal>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"

namespace {

const char kHeader[] = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

std::string Request(const std::string& body, const std::string& target = "http://localhost/soft/vestrel/Receiver.php",
                    const char* lineEnd = "\n") {
    std::string request = "POST " + target + " HTTP/1.0" + lineEnd;
    request += std::string("Accept: text/html") + lineEnd;
    request += std::string("Content-Type: application/x-www-form-urlencoded") + lineEnd;
    request += "Content-Length: " + std::to_string(body.size()) + lineEnd + lineEnd;
    return request + body;
}

class TestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = MakeScratch();
        ASSERT_FALSE(scratch.path.empty());
    }
    void TearDown() override {
        if (socket != kNoSocket) PlatformCloseSocket(socket);
        StopTool(&server);
        RemoveScratch(scratch);
    }
    void Start(std::vector<std::string> arguments) {
        server = StartTool("vestrel_test_server", arguments);
        ASSERT_GT(server.pid, 0);
        ASSERT_EQ(ReadToolLine(&server, 5000), "vestrel_test_server: listening on 127.0.0.1:80");
    }
    // Connects and sends the whole request.
    void Send(const std::string& request) {
        socket = PlatformOpenSocket();
        ASSERT_EQ(PlatformConnect(socket, htonl(INADDR_LOOPBACK), 80, 2000), 1);
        size_t sent = 0;
        while (sent < request.size()) {
            long n = PlatformSend(socket, request.data() + sent, request.size() - sent, 2000);
            ASSERT_GT(n, 0);
            sent += static_cast<size_t>(n);
        }
    }
    // The whole reply, read until the server closes.
    std::string ReadReply(int timeoutMs = 5000) {
        std::string reply;
        char area[512];
        long n;
        while ((n = PlatformReceive(socket, area, sizeof area, static_cast<uint32_t>(timeoutMs))) > 0) {
            reply.append(area, static_cast<size_t>(n));
        }
        EXPECT_EQ(n, 0) << "the server did not close the connection";
        PlatformCloseSocket(socket);
        socket = kNoSocket;
        return reply;
    }
    std::string Exchange(const std::string& request) {
        Send(request);
        return ReadReply();
    }
    ScratchDirectory scratch;
    Tool server;
    SocketHandle socket = kNoSocket;
};

TEST_F(TestServerTest, AnswersEachReportWithItsResultCode) {
    std::string csv = scratch.path + "/reports.csv";
    Start({"--login", "alice", "--password", "s3cret", "--user", "bob:a&b=c d:e", "--csv", csv});
    struct Case {
        std::string body;
        char code;
    };
    const Case cases[] = {
        {"v=1.1&l=alice&p=s3cret&lat=55.5&lon=37.25&s=0", '1'},
        // Form-encoded: '+' is a space, %XX a byte; the password holds ':'.
        {"v=1.1&l=b%6Fb&p=a%26b%3Dc+d%3Ae&lat=48.1173&lon=11.5167&s=1.2345678e-05", '1'},
        {"v=1.1&l=carol&p=s3cret&lat=55.5&lon=37.25&s=0", '2'},
        {"v=1.1&l=alice&p=wrong&lat=55.5&lon=37.25&s=0", '5'},
        {"v=1.1&l=alice&p=&lat=55.5&lon=37.25&s=0", '5'},
        {"v=1.0&l=alice&p=s3cret&lat=55.5&lon=37.25&s=0", '6'},
        {"v=1.1&l=alice&p=s3cret&lat=55,5&lon=37.25&s=0", '6'},
        {"v=1.1&l=alice&p=s3cret&lon=37.25&s=0", '6'},
        {"v=1.1&l=alice&p=s3cret&lat=55.5&lon=37.25&s=", '6'},
        {"v=1.1&l=alice&p=s3%cret&lat=55.5&lon=37.25&s=0", '6'},
        {"v=1.1&l=alice&l=bob&p=s3cret&lat=55.5&lon=37.25&s=0", '6'},
        {"", '6'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Exchange(Request(c.body)), std::string(kHeader) + c.code) << c.body;
        std::string line = ReadToolLine(&server, 2000);
        EXPECT_NE(line.find(std::string(" result=") + c.code), std::string::npos) << line;
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << "the password was printed: " << line;
    }
    // Only the accepted reports are stored, under one header line.
    std::string stored = ReadWholeFile(csv);
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t lf; (lf = stored.find('\n', start)) != std::string::npos; start = lf + 1) {
        rows.push_back(stored.substr(start, lf - start));
    }
    ASSERT_EQ(rows.size(), 3u) << stored;
    EXPECT_EQ(rows[0], "time,login,lat,lon,speed");
    EXPECT_EQ(rows[1].substr(rows[1].find(',')), ",alice,55.5,37.25,0");
    EXPECT_EQ(rows[2].substr(rows[2].find(',')), ",bob,48.1173,11.5167,1.2345678e-05");
}

// Request lines in either form and header lines ending in LF or CR LF; a
// request elsewhere is not found.
TEST_F(TestServerTest, TakesBothTargetFormsAndLineEnds) {
    Start({"--user", "alice:pw", "--record", scratch.path + "/requests"});
    const std::string body = "v=1.1&l=alice&p=pw&lat=1&lon=2&s=3";
    EXPECT_EQ(Exchange(Request(body, "/soft/vestrel/Receiver.php")), std::string(kHeader) + "1");
    EXPECT_EQ(Exchange(Request(body, "http://localhost:80/soft/vestrel/Receiver.php", "\r\n")),
              std::string(kHeader) + "1");
    std::string reply = Exchange(Request(body, "http://localhost/soft/other.php"));
    EXPECT_EQ(reply.rfind("HTTP/1.0 404 ", 0), 0u) << reply;
    // The record holds every request as it came.
    EXPECT_EQ(ReadWholeFile(scratch.path + "/requests"),
              Request(body, "/soft/vestrel/Receiver.php") +
                  Request(body, "http://localhost:80/soft/vestrel/Receiver.php", "\r\n") +
                  Request(body, "http://localhost/soft/other.php"));
}

TEST_F(TestServerTest, LateAnswerComesAfterItsDelay) {
    Start({"--user", "alice:pw", "--late", "400"});
    uint64_t start = TestNowMs();
    EXPECT_EQ(Exchange(Request("v=1.1&l=alice&p=pw&lat=1&lon=2&s=3")), std::string(kHeader) + "1");
    EXPECT_GE(TestNowMs() - start, 400u);
}

// The body comes in a second segment, well after the header.
TEST_F(TestServerTest, SplitSendsTheBodyApart) {
    Start({"--user", "alice:pw", "--split"});
    Send(Request("v=1.1&l=alice&p=pw&lat=1&lon=2&s=3"));
    char area[512];
    long n = PlatformReceive(socket, area, sizeof area, 5000);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(area, static_cast<size_t>(n)), kHeader);
    EXPECT_EQ(PlatformReceive(socket, area, sizeof area, 100), -1) << "the body came with the header";
    EXPECT_EQ(ReadReply(), "1");
}

TEST_F(TestServerTest, CloseAnswersNothing) {
    Start({"--user", "alice:pw", "--close"});
    EXPECT_EQ(Exchange(Request("v=1.1&l=alice&p=pw&lat=1&lon=2&s=3")), "");
}

TEST_F(TestServerTest, Status404KeepsTheResultCodeAsItsBody) {
    Start({"--user", "alice:pw", "--status404"});
    EXPECT_EQ(Exchange(Request("v=1.1&l=alice&p=pw&lat=1&lon=2&s=3")),
              "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\n1");
}

// Silent: never answers and holds the connection until the client leaves;
// then --once ends the server.
TEST_F(TestServerTest, SilentHoldsTheConnectionUntilTheClientCloses) {
    Start({"--user", "alice:pw", "--silent", "--once"});
    Send(Request("v=1.1&l=alice&p=pw&lat=1&lon=2&s=3"));
    char area[16];
    EXPECT_EQ(PlatformReceive(socket, area, sizeof area, 700), -1);
    EXPECT_NE(ReadToolLine(&server, 2000).find("result=1"), std::string::npos);
    EXPECT_EQ(waitpid(server.pid, nullptr, WNOHANG), 0);
    PlatformCloseSocket(socket);
    socket = kNoSocket;
    EXPECT_EQ(WaitChild(server.pid, 5000), 0);
    server.pid = -1;
}

TEST_F(TestServerTest, OnceEndsAfterOneRequestAndSigtermEndsCleanly) {
    Start({"--user", "alice:pw", "--once"});
    EXPECT_EQ(Exchange(Request("v=1.1&l=alice&p=pw&lat=1&lon=2&s=3")), std::string(kHeader) + "1");
    EXPECT_EQ(WaitChild(server.pid, 5000), 0);
    server.pid = -1;

    Start({"--user", "alice:pw"});
    EXPECT_EQ(StopTool(&server), 0);
}

// Listen addresses as vestrel-server reads them, then loopback IPv4 only: a
// name is taken and resolved.
TEST_F(TestServerTest, ListensOnLoopbackOnly) {
    for (const char* address : {"0.0.0.0:80", "192.0.2.1:80", "[::1]:80", "::1:80", "127.0.0.1:99999"}) {
        Tool refused = StartTool("vestrel_test_server", {"--listen", address});
        EXPECT_EQ(WaitChild(refused.pid, 5000), 2) << address;
        close(refused.out);
    }
    Start({"--listen", "localhost:80"});
}

}  // namespace
