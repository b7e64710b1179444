/*
 * Checks how a server's HTTP reply becomes the number of one status message, first from bytes in
 * memory and then through the receive loop. The first two tests hand literal replies straight to
 * InterpretReply. The others script segments in the shared fake before calling ReceiveReply, then
 * read back the receive sizes, the time-outs and the virtual clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "report/reply.h"
#include "report/upload.h"
#include "shell/messages.h"
#include "tests/fake_platform.h"

namespace {

const std::string kOkHeader = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n";

// Passes the string's own size, so a zero byte inside a row reaches InterpretReply as data instead
// of cutting the text short here.
int Interpret(const std::string& reply) { return InterpretReply(reply.data(), static_cast<int>(reply.size())); }

// A header padded so that header and blank line take exactly `length` bytes.
std::string HeaderOfLength(size_t length) {
    std::string header = "HTTP/1.0 200 OK\r\nX-Pad: ";
    // The fixed start takes 24 bytes and the closing line ends 4, so a length of 511 gets 483
    // padding bytes. A length below 28 would wrap around, because the subtraction is unsigned.
    header += std::string(length - header.size() - 4, 'p');
    return header + "\r\n\r\n";
}

TEST(InterpretReply, TableOfReplies) {
    struct Row {
        const char* name;
        std::string reply;
        int message;
    };
    // A code counts only as the single byte after the first CR LF CR LF, so "01", "12" and "1\r\n"
    // give the fallback message. A zero byte acts as the end of the reply: after the code it
    // changes nothing, before the blank line it hides the code. The last rows pin the 512-byte
    // limit: a code at index 511 is seen, one at index 512 is not.
    const Row rows[] = {
        {"code 1", kOkHeader + "1", kMsgSentSuccessfully},
        {"code 2", kOkHeader + "2", kMsgWrongLogin},
        {"code 6", kOkHeader + "6", kMsgBadQuery},
        {"code 4", kOkHeader + "4", kMsgAuthorizationError},
        {"code 5", kOkHeader + "5", kMsgWrongPassword},
        {"code 0", kOkHeader + "0", kMsgSavingError},
        {"code 3", kOkHeader + "3", kMsgDownloadNewVersion},
        {"an unknown code", kOkHeader + "7", kMsgServiceUnavailable},
        {"a letter", kOkHeader + "A", kMsgServiceUnavailable},
        {"an empty body", kOkHeader, kMsgServiceUnavailable},
        {"the code and CR LF", kOkHeader + "1\r\n", kMsgServiceUnavailable},
        {"a blank before the code", kOkHeader + " 1", kMsgServiceUnavailable},
        {"a leading zero", kOkHeader + "01", kMsgServiceUnavailable},
        {"two codes", kOkHeader + "12", kMsgServiceUnavailable},
        {"a body longer than 20", kOkHeader + "1" + std::string(30, ' '), kMsgServiceUnavailable},
        {"status 404", "HTTP/1.0 404 Not Found\r\n\r\n1", kMsgServiceUnavailable},
        {"200 OK in another header line", "HTTP/1.1 302 Found\r\nX-Status: 200 OK\r\n\r\n1", kMsgSentSuccessfully},
        {"the status test is case-sensitive", "HTTP/1.0 200 ok\r\n\r\n1", kMsgServiceUnavailable},
        {"200 OK only in the body", "HTTP/1.0 500 Error\r\n\r\n200 OK", kMsgServiceUnavailable},
        {"header lines ended by LF alone", "HTTP/1.0 200 OK\nContent-Type: text/html\n\n1", kMsgServiceUnavailable},
        {"the body alone", "1", kMsgServiceUnavailable},
        {"a reply that begins with the blank line", "\r\n\r\n1", kMsgServiceUnavailable},
        {"the blank line first, a header after it", "\r\n\r\nHTTP/1.0 200 OK\r\n\r\n1", kMsgServiceUnavailable},
        {"the first blank line ends the header", kOkHeader + "1\r\n\r\n", kMsgServiceUnavailable},
        {"a zero byte after the code ends the reply", kOkHeader + "1" + std::string(1, '\0') + "garbage",
         kMsgSentSuccessfully},
        {"a zero byte inside the header", "HTTP/1.0 200 OK" + std::string(1, '\0') + "\r\n\r\n1",
         kMsgServiceUnavailable},
        {"a zero byte before 200 OK", "HTTP/1.0 " + std::string(1, '\0') + "200 OK\r\n\r\n1", kMsgServiceUnavailable},
        {"bytes above 0x7F in the header", "HTTP/1.0 200 OK\r\nX-Name: J\xC3\xBCrgen\xFF\r\n\r\n4",
         kMsgAuthorizationError},
        {"nothing", "", kMsgServiceUnavailable},
        {"the code as the 512th byte", HeaderOfLength(511) + "1", kMsgSentSuccessfully},
        {"the code as the 513th byte", HeaderOfLength(512) + "1", kMsgServiceUnavailable},
        {"the blank line beyond 512 bytes", HeaderOfLength(520) + "1", kMsgServiceUnavailable},
    };
    for (const Row& row : rows) EXPECT_EQ(Interpret(row.reply), row.message) << row.name;
}

TEST(InterpretReply, ReadsOnlyTheCountGiven) {
    const std::string reply = kOkHeader + "1";
    EXPECT_EQ(InterpretReply(reply.data(), static_cast<int>(reply.size())), kMsgSentSuccessfully);
    // The code still lies in memory just past this count, so any other result would show a read
    // beyond it.
    EXPECT_EQ(InterpretReply(reply.data(), static_cast<int>(reply.size()) - 1), kMsgServiceUnavailable);
    EXPECT_EQ(InterpretReply(reply.data(), 0), kMsgServiceUnavailable);
    EXPECT_EQ(InterpretReply(reply.data(), -1), kMsgServiceUnavailable);
}

class ReceiveReplyTest : public ::testing::Test {
  protected:
    void SetUp() override { FakeReset(); }
    const SocketHandle socket = 9;  // the fake's socket
};

TEST_F(ReceiveReplyTest, ABodyInALaterSegmentIsNotLost) {
    fake.segments.push_back({kOkHeader, 0});
    // The second number is a delay in milliseconds: the code comes two seconds after the 44-byte
    // header. The loop therefore asks for 512, 468 and then 467 bytes as the free space shrinks.
    fake.segments.push_back({"4", 2000});
    EXPECT_EQ(ReceiveReply(socket), kMsgAuthorizationError);
    // Header, body, then the server's close.
    EXPECT_EQ(FakeEvents("receive"),
              (std::vector<std::string>{"receive 512", "receive " + std::to_string(512 - kOkHeader.size()),
                                        "receive " + std::to_string(512 - kOkHeader.size() - 1)}));
}

TEST_F(ReceiveReplyTest, ASilentServerEndsWith112AfterTheTimeOut) {
    // With no segments and no close, the clock moves only by waiting, so it must stop exactly at
    // the time-out.
    fake.serverClosesAfterSegments = false;
    EXPECT_EQ(ReceiveReply(socket), kMsgServiceUnavailable);
    EXPECT_EQ(fake.nowMs, kNetworkTimeoutMs);
}

TEST_F(ReceiveReplyTest, AClosedConnectionWithoutDataIs112) {
    EXPECT_EQ(ReceiveReply(socket), kMsgServiceUnavailable);
    EXPECT_EQ(FakeEvents("receive").size(), 1u);
}

TEST_F(ReceiveReplyTest, OneDeadlineForTheWholeReply) {
    // A byte every 10 s: the reply ends 30 s after the start, not later.
    fake.serverClosesAfterSegments = false;
    // All 45 bytes would need 450 s. A fresh 30 s limit for each receive would never expire at
    // this pace, so the shrinking time-outs below show that only the remaining time is passed on.
    for (char c : kOkHeader + "1") fake.segments.push_back({std::string(1, c), 10000});
    EXPECT_EQ(ReceiveReply(socket), kMsgServiceUnavailable);
    EXPECT_EQ(fake.nowMs, kNetworkTimeoutMs);
    EXPECT_EQ(fake.timeouts, (std::vector<uint32_t>{30000, 20000, 10000}));
}

TEST_F(ReceiveReplyTest, AFullAreaEndsTheReceivingAtOnce) {
    // The server would go on and never close, but 512 bytes are all that is read.
    fake.serverClosesAfterSegments = false;
    const std::string reply = HeaderOfLength(511) + "1";
    fake.segments.push_back({reply.substr(0, 300), 0});
    fake.segments.push_back({reply.substr(300) + "more that is never read", 0});
    EXPECT_EQ(ReceiveReply(socket), kMsgSentSuccessfully);
    // 300 and 212 bytes make 512, so the second request already excludes the extra text. The clock
    // still at zero shows that no further wait was begun.
    EXPECT_EQ(FakeEvents("receive"), (std::vector<std::string>{"receive 512", "receive 212"}));
    EXPECT_EQ(fake.nowMs, 0u);
}

}  // namespace
