// Winsock in the Win32 layer against Linux-side peers that with_tcp_peers.sh
// starts on 127.0.0.1: refusals, time-outs, and whole sends.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/win32/peer_connection.h"

namespace {

// Starts the network layer for each test and releases everything afterwards, even when an
// assertion ends the test early. A test puts its main connection in socket and further raw sockets
// in extra; TearDown closes both kinds before PlatformNetCleanup, which has to come last.
class Win32Network : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs without its peers.
        ASSERT_NE(PeerPort("VESTREL_COUNT_PORT"), 0) << "run through with_tcp_peers.sh";
        ASSERT_EQ(PlatformNetStartup(), 1);
    }
    void TearDown() override {
        for (SOCKET s : extra) closesocket(s);
        if (socket != kNoSocket) PlatformCloseSocket(socket);
        PlatformNetCleanup();
    }
    SocketHandle socket = kNoSocket;
    std::vector<SOCKET> extra;
};

// A port on 127.0.0.1 that nothing listens on.
uint16_t ClosedPort() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    int length = sizeof address;
    uint16_t port = 0;
    // The address still has port 0, which makes the system choose a free port; getsockname then
    // tells which one. After the close nothing listens there. If either call fails, the result
    // stays 0, which the caller checks.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    closesocket(s);
    return port;
}

TEST_F(Win32Network, LooksUpLoopbackNamesAndFailsForUnknownOnes) {
    uint32_t address = 0;
    ASSERT_EQ(PlatformLookupHost("localhost", &address), 1);
    EXPECT_EQ(address, Loopback());
    // Cleared so that the result of the first lookup cannot satisfy the next check.
    address = 0;
    ASSERT_EQ(PlatformLookupHost("127.0.0.1", &address), 1);
    EXPECT_EQ(address, Loopback());
    // The top-level name "invalid" is reserved and never resolves.
    EXPECT_EQ(PlatformLookupHost("no-such-host.invalid", &address), 0);
    EXPECT_EQ(PlatformLookupHost("", &address), 0);
}

TEST_F(Win32Network, ARefusedConnectionFailsAtOnce) {
    uint16_t port = ClosedPort();
    ASSERT_NE(port, 0);
    socket = PlatformOpenSocket();
    ASSERT_NE(socket, kNoSocket);
    uint64_t before = PlatformNowMs();
    EXPECT_EQ(PlatformConnect(socket, Loopback(), port, 60000), 0);
    // The limit is half of the 60000 ms time-out: generous for a slow machine, yet out of reach
    // for a connect that waited in full.
    EXPECT_LT(PlatformNowMs() - before, 30000u);  // long before the time-out
}

TEST_F(Win32Network, AnUnansweredConnectionEndsAtItsTimeOut) {
    // A listener that never accepts: once its queue is full, the kernel
    // answers no further connection request.
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    extra.push_back(listener);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Loopback();
    int length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Asks for the shortest queue, so that few connections are needed to fill it.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    uint16_t port = ntohs(address.sin_port);
    bool timedOut = false;
    // The real queue length is up to the system, so the test connects until one attempt goes
    // unanswered and gives up after 16.
    for (int i = 0; i < 16 && !timedOut; ++i) {
        SocketHandle attempt = PlatformOpenSocket();
        ASSERT_NE(attempt, kNoSocket);
        uint64_t before = PlatformNowMs();
        int connected = PlatformConnect(attempt, Loopback(), port, 1500);
        uint64_t waited = PlatformNowMs() - before;
        if (connected) {
            // It has to stay open to keep its place in the queue; TearDown closes it later.
            extra.push_back(static_cast<SOCKET>(attempt));  // fills the queue
        } else {
            PlatformCloseSocket(attempt);
            // Allows 100 ms less than the 1500 ms asked for, as clocks and timers may differ a
            // little.
            EXPECT_GE(waited, 1400u);  // it waited, it was not refused
            EXPECT_LT(waited, 30000u);
            timedOut = true;
        }
    }
    EXPECT_TRUE(timedOut);
}

TEST_F(Win32Network, AReceiveFromASilentPeerEndsAtItsTimeOut) {
    socket = PlatformOpenSocket();
    ASSERT_NE(socket, kNoSocket);
    ASSERT_EQ(PlatformConnect(socket, Loopback(), PeerPort("VESTREL_SILENT_PORT"), 30000), 1);
    char area[512];
    uint64_t before = PlatformNowMs();
    // A time-out gives -1, while 0 is kept for a connection closed by the peer.
    EXPECT_EQ(PlatformReceive(socket, area, sizeof area, 1000), -1);
    uint64_t waited = PlatformNowMs() - before;
    EXPECT_GE(waited, 950u);
    EXPECT_LT(waited, 30000u);
}

TEST_F(Win32Network, ASendToAPeerThatNeverReadsEndsAtItsTimeOut) {
    socket = PlatformOpenSocket();
    ASSERT_NE(socket, kNoSocket);
    ASSERT_EQ(PlatformConnect(socket, Loopback(), PeerPort("VESTREL_SILENT_PORT"), 30000), 1);
    std::string block(256 * 1024, 'x');
    long result = 0;
    size_t total = 0;
    // The buffers on both sides fill up, then a send waits its time-out.
    for (int i = 0; i < 4096; ++i) {
        result = PlatformSend(socket, block.data(), block.size(), 1000);
        if (result <= 0) break;
        total += static_cast<size_t>(result);
    }
    EXPECT_EQ(result, -1);
    // Some data must have gone out first, which shows that the -1 came from full buffers and not
    // from a connection that failed at the start.
    EXPECT_GT(total, 0u);
}

// What the upload does: send again after a partial send until all is out.
TEST_F(Win32Network, ALargeSendGoesOutWholeAndThePeersCloseIsSeen) {
    socket = PlatformOpenSocket();
    ASSERT_NE(socket, kNoSocket);
    ASSERT_EQ(PlatformConnect(socket, Loopback(), PeerPort("VESTREL_COUNT_PORT"), 30000), 1);
    const size_t size = 4 * 1024 * 1024;
    std::string data(size, 'v');
    size_t sent = 0;
    for (int i = 0; sent < size && i < 100000; ++i) {
        // Each call starts at the first unsent byte and offers only the remainder, so a partial
        // send neither repeats nor skips data.
        long n = PlatformSend(socket, data.data() + sent, size - sent, 30000);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    ASSERT_EQ(sent, size);
    // Closes only the sending direction. The peer sees the end of the data, while its reply can
    // still be received on the same socket.
    ASSERT_EQ(shutdown(static_cast<SOCKET>(socket), SD_SEND), 0);
    std::string reply;
    char area[64];
    long n = 0;
    // The reply may arrive in pieces, so they are collected until the peer closes or a receive
    // fails.
    for (int i = 0; i < 100; ++i) {
        n = PlatformReceive(socket, area, sizeof area, 30000);
        if (n <= 0) break;
        reply.append(area, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0);  // the peer closed the connection
    // The peer answers with the number of bytes it counted, "4194304" and a line feed, so a lost
    // or repeated part would show.
    EXPECT_EQ(reply, std::to_string(size) + "\n");
}

}  // namespace
