/*
 * Runs SendPosition against a scripted fake network and checks the request bytes, the order of
 * platform calls, the time-outs and the message that ends the upload. A test first scripts the
 * fake (reply segments, send limits or a failing step), then calls SendPosition once and reads the
 * outcome from fake.events, fake.sent and fake.log. SetUp must run before every upload, since the
 * fake and the global settings keep their state between calls. The tests also require that sockets
 * and the network library are released before the result message appears.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/request.h"
#include "report/upload.h"
#include "shell/messages.h"
#include "shell/settings.h"
#include "shell/status_log.h"
#include "tests/fake_platform.h"

namespace {

// The body after the blank line is the server's answer: "1" leads to message 113, while the "5"
// used further down leads to 124.
const std::string kOkReply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n1";

std::string Host() { return VESTREL_REPORT_HOST; }
std::string Authority() {
    // Port 80 is the default for http and is left out, so the expected URL has ":port" only for
    // another port.
    return Host() + (VESTREL_REPORT_PORT != 80 ? ":" + std::to_string(VESTREL_REPORT_PORT) : std::string());
}

class Upload : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeReset();
        settings = Settings();
        std::strcpy(settings.login, "user");
        std::strcpy(settings.password, "secret");
    }

    // Builds the expectation with the production BuildReportRequest, so comparing with it proves
    // that the bytes were sent unchanged, not that their format is right. The numbers come in as
    // text, in the form SendPosition is expected to give them.
    std::string ExpectedRequest(const char* latitude, const char* longitude, const char* speed) {
        char out[kReportRequestCapacity];
        size_t length =
            BuildReportRequest(out, sizeof out, settings.login, settings.password, latitude, longitude, speed);
        return std::string(out, length);
    }

    // The network calls, without the log's messages.
    std::vector<std::string> NetworkEvents() {
        std::vector<std::string> out;
        for (const std::string& e : fake.events) {
            // 8 is the length of "message " with its space.
            if (e.compare(0, 8, "message ") != 0) out.push_back(e);
        }
        return out;
    }

    // Every result message, that is every message but "Connecting...".
    std::vector<std::string> ResultMessages() {
        std::vector<std::string> out;
        for (const std::string& e : FakeEvents("message ")) {
            if (e != "message 106") out.push_back(e);
        }
        return out;
    }

    void ExpectEverythingReleased() {
        EXPECT_EQ(fake.socketsOpen, 0);
        EXPECT_EQ(fake.netStarted, 0);
    }

    const std::string connectEvent = "connect 16777343 " + std::to_string(VESTREL_REPORT_PORT);
};

TEST_F(Upload, ASuccessfulUpload) {
    fake.segments.push_back({kOkReply, 0});
    SendPosition(55.5, 37.25, 0.0);

    // The log line shows longitude before latitude, the reverse of both the arguments and the
    // request.
    EXPECT_EQ(fake.log, L"37.25 55.5 0\r\nConnecting...\r\nSent successfully.");
    const std::string request = ExpectedRequest("55.5", "37.25", "0");
    EXPECT_EQ(fake.sent, request);
    EXPECT_NE(request.find("&lat=55.5&lon=37.25&s=0"), std::string::npos) << "latitude first in the request";
    std::wstring url = L"http://";
    for (char c : Authority()) url += static_cast<wchar_t>(c);
    url += L"/soft/vestrel/Receiver.php";
    std::string narrowUrl(url.begin(), url.end());
    // The whole sequence is compared, so an extra, missing or reordered call fails. The second
    // receive asks only for the space left in the 512-byte area, 512 - 45 = 467 here, and is the
    // one that finds the connection closed.
    EXPECT_EQ(fake.events,
              (std::vector<std::string>{"message 106", "data connection " + narrowUrl, "net startup", "socket",
                                        "lookup " + Host(), connectEvent, "send " + std::to_string(request.size()),
                                        "receive 512", "receive " + std::to_string(512 - kOkReply.size()),
                                        "close socket", "net cleanup", "message 113"}));
    // The 15000 ms belong to the data connection; connect, send and the two receives follow with
    // 30000 ms each.
    EXPECT_EQ(fake.timeouts, (std::vector<uint32_t>{15000, 30000, 30000, 30000, 30000}));
    ExpectEverythingReleased();
}

TEST_F(Upload, EachFailureEndsWithItsMessageAfterCleanup) {
    struct Row {
        const char* name;
        // A lambda without captures converts to this plain function pointer; the scripts need none
        // because they change only the global fake.
        void (*script)();
        std::vector<std::string> events;  // after "data connection"
        int message;
    };
    const std::string send = "send " + std::to_string(ExpectedRequest("55.5", "37.25", "0").size());
    // Each row stops one step later than the one before, up to the two send failures. "net
    // cleanup" is expected even when startup failed or was not reached, but "close socket" only
    // where a socket had been opened.
    const Row rows[] = {
        {"no data connection", [] { fake.dataConnectionUp = false; }, {"net cleanup"}, kMsgCantConnect},
        {"no socket library", [] { fake.netStartupWorks = false; }, {"net startup", "net cleanup"}, kMsgCantConnect},
        {"no socket", [] { fake.socketOpens = false; }, {"net startup", "socket", "net cleanup"}, kMsgCantOpenHost},
        {"no address",
         [] { fake.lookupWorks = false; },
         {"net startup", "socket", "lookup " + Host(), "close socket", "net cleanup"},
         kMsgCantOpenHost},
        {"connection refused",
         [] { fake.connectWorks = false; },
         {"net startup", "socket", "lookup " + Host(), connectEvent, "close socket", "net cleanup"},
         kMsgCantOpenHost},
        {"send takes nothing",
         [] { fake.sendLimits = {0}; },
         {"net startup", "socket", "lookup " + Host(), connectEvent, send, "close socket", "net cleanup"},
         kMsgCantSendData},
        {"send fails",
         [] { fake.sendLimits = {-1}; },
         {"net startup", "socket", "lookup " + Host(), connectEvent, send, "close socket", "net cleanup"},
         kMsgCantSendData},
    };
    for (const Row& row : rows) {
        // Resets the fake for each row, otherwise the failure scripted by the previous row would
        // still be in force.
        SetUp();
        row.script();
        SendPosition(55.5, 37.25, 0.0);
        std::vector<std::string> events = NetworkEvents();
        // Must stop the test on an empty list, because front() and begin() + 1 below need at least
        // one event.
        ASSERT_FALSE(events.empty()) << row.name;
        EXPECT_EQ(events.front().compare(0, 16, "data connection "), 0) << row.name;
        EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), row.events) << row.name;
        EXPECT_EQ(ResultMessages(), std::vector<std::string>{"message " + std::to_string(row.message)}) << row.name;
        // Being the last event of all, the message comes after the cleanup.
        EXPECT_EQ(fake.events.back(), "message " + std::to_string(row.message)) << row.name;
        std::wstring expectedLog = std::wstring(L"37.25 55.5 0\r\nConnecting...\r\n") + MessageText(row.message);
        EXPECT_EQ(fake.log, expectedLog) << row.name;
        ExpectEverythingReleased();
    }
}

TEST_F(Upload, NoDataConnectionShowsCantConnectWithin15Seconds) {
    fake.dataConnectionUp = false;
    SendPosition(55.5, 37.25, 0.0);
    EXPECT_EQ(fake.log, L"37.25 55.5 0\r\nConnecting...\r\nCan't connect!");
    EXPECT_LE(FakeEventTime("message 109") - FakeEventTime("message 106"), 15000u);
}

TEST_F(Upload, APartialSendIsFollowedByTheRest) {
    // The first send takes 10 bytes and the second 50, so for a request of n bytes the calls offer
    // n, n - 10 and n - 60, and the third takes the rest.
    fake.sendLimits = {10, 50};
    fake.segments.push_back({kOkReply, 0});
    SendPosition(55.5, 37.25, 0.0);
    const std::string request = ExpectedRequest("55.5", "37.25", "0");
    EXPECT_EQ(fake.sent, request);
    EXPECT_EQ(FakeEvents("send"),
              (std::vector<std::string>{"send " + std::to_string(request.size()),
                                        "send " + std::to_string(request.size() - 10),
                                        "send " + std::to_string(request.size() - 60)}));
    EXPECT_EQ(ResultMessages(), std::vector<std::string>{"message 113"});
}

TEST_F(Upload, AReplyInTwoSegmentsIsReadWhole) {
    fake.segments.push_back({"HTTP/1.0 200 OK\r\n\r\n", 0});
    // The first segment ends with the headers and holds no answer yet. Reading must go on through
    // the delay to reach the "5", or message 124 could not appear.
    fake.segments.push_back({"5", 1500});
    SendPosition(55.5, 37.25, 0.0);
    EXPECT_EQ(ResultMessages(), std::vector<std::string>{"message 124"});
    EXPECT_EQ(fake.log, L"37.25 55.5 0\r\nConnecting...\r\nWrong password!");
    ExpectEverythingReleased();
}

TEST_F(Upload, ASilentServerEndsWith112AfterTheTimeOut) {
    // With no segments and no close, the receive has nothing to end it but its time-out.
    fake.serverClosesAfterSegments = false;
    SendPosition(55.5, 37.25, 0.0);
    EXPECT_EQ(ResultMessages(), std::vector<std::string>{"message 112"});
    // Exact equality shows that the upload waits one time-out and does not try the receive again.
    EXPECT_EQ(FakeEventTime("message 112") - FakeEventTime("receive"), kNetworkTimeoutMs);
    EXPECT_EQ(fake.events.back(), "message 112");
    ExpectEverythingReleased();
}

TEST_F(Upload, TheLongestRequestGoesOutWhole) {
    // '%' and '=' each take three bytes when percent-encoded ("%25", "%3D"), so 35 characters grow
    // to 105. The terminator goes to index 35, right behind them.
    std::memset(settings.login, '%', 35);
    settings.login[35] = '\0';
    std::memset(settings.password, '=', 35);
    settings.password[35] = '\0';
    fake.segments.push_back({kOkReply, 0});
    SendPosition(-1.2345678e+100, -1.2345678e+100, -1.2345678e+100);
    // The longest request fills the buffer exactly, with the one remaining byte for the
    // terminating null. A longer field or number format therefore needs a larger
    // kReportRequestCapacity.
    EXPECT_EQ(fake.sent.size(), kReportRequestCapacity - 1);
    EXPECT_EQ(fake.sent, ExpectedRequest("-1.2345678e+100", "-1.2345678e+100", "-1.2345678e+100"));
    EXPECT_EQ(ResultMessages(), std::vector<std::string>{"message 113"});
}

TEST_F(Upload, ThePasswordIsNeverLogged) {
    std::strcpy(settings.password, "topsecret");
    fake.segments.push_back({kOkReply, 0});
    SendPosition(48.1173, 11.5167, 22.4);
    // Comparing the complete log rules out the password in any place, not just in one message.
    EXPECT_EQ(fake.log, L"11.5167 48.1173 22.4\r\nConnecting...\r\nSent successfully.");
}

}  // namespace
