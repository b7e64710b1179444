// Sockets against servers the tests make on loopback: lookups, connect,
// send and receive with their time-outs, a peer that has gone.
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration_helpers.h"
#include "platform/platform.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on 127.0.0.1 and a port the system chose.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
};

Listener Listen(int backlog = 8) {
    Listener listener;
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    if (bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.fd, backlog) != 0 ||
        getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(listener.fd);
        listener.fd = -1;
        return listener;
    }
    listener.port = ntohs(address.sin_port);
    return listener;
}

// A connected pair: the platform's socket and the accepted end.
struct Connection {
    Listener listener;
    SocketHandle client = kNoSocket;
    int server = -1;
};

Connection Connect() {
    Connection connection;
    connection.listener = Listen();
    if (connection.listener.fd < 0) return connection;
    connection.client = PlatformOpenSocket();
    if (PlatformConnect(connection.client, kLoopback, connection.listener.port, 2000) != 1) return connection;
    connection.server = accept4(connection.listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    return connection;
}

void CloseConnection(Connection* connection) {
    if (connection->client != kNoSocket) PlatformCloseSocket(connection->client);
    if (connection->server >= 0) close(connection->server);
    if (connection->listener.fd >= 0) close(connection->listener.fd);
}

TEST(NetworkTest, StartupAndCleanupNeedNothing) {
    EXPECT_EQ(PlatformNetStartup(), 1);
    PlatformNetCleanup();
    PlatformNetCleanup();
}

TEST(NetworkTest, LooksUpTheFirstIpv4Address) {
    uint32_t address = 0;
    ASSERT_EQ(PlatformLookupHost("localhost", &address), 1);
    EXPECT_EQ(address, kLoopback);
    ASSERT_EQ(PlatformLookupHost("127.0.0.9", &address), 1);
    EXPECT_EQ(ntohl(address), 0x7F000009u);
    // Nothing leaves the namespace, so the name cannot be found anywhere.
    EXPECT_EQ(PlatformLookupHost("no-such-host.invalid", &address), 0);
    EXPECT_EQ(PlatformLookupHost("", &address), 0);
}

TEST(NetworkTest, ConnectsSendsAndReceives) {
    Connection connection = Connect();
    ASSERT_GE(connection.server, 0);
    EXPECT_NE(fcntl(static_cast<int>(connection.client), F_GETFD) & FD_CLOEXEC, 0);

    const char request[] = "POST /soft/vestrel/Receiver.php HTTP/1.0\n";
    EXPECT_EQ(PlatformSend(connection.client, request, sizeof request - 1, 1000), static_cast<long>(sizeof request - 1));
    char area[128];
    ASSERT_EQ(recv(connection.server, area, sizeof area, 0), static_cast<ssize_t>(sizeof request - 1));
    EXPECT_EQ(std::string(area, sizeof request - 1), request);

    ASSERT_EQ(send(connection.server, "HTTP/1.0 200 OK", 15, 0), 15);
    EXPECT_EQ(PlatformReceive(connection.client, area, sizeof area, 1000), 15);
    // After the peer has closed: 0, at once.
    close(connection.server);
    connection.server = -1;
    EXPECT_EQ(PlatformReceive(connection.client, area, sizeof area, 1000), 0);
    CloseConnection(&connection);
}

TEST(NetworkTest, ConnectRefusedFails) {
    Listener listener = Listen();
    ASSERT_GE(listener.fd, 0);
    uint16_t port = listener.port;
    close(listener.fd);  // nobody listens there now
    SocketHandle socket = PlatformOpenSocket();
    ASSERT_NE(socket, kNoSocket);
    EXPECT_EQ(PlatformConnect(socket, kLoopback, port, 2000), 0);
    PlatformCloseSocket(socket);
    EXPECT_EQ(PlatformConnect(kNoSocket, kLoopback, port, 100), 0);
}

// A listener whose queue is full drops further handshakes, so a connect
// neither succeeds nor is refused: it must end with its time-out.
TEST(NetworkTest, ConnectEndsWithItsTimeOut) {
    Listener listener = Listen(0);
    ASSERT_GE(listener.fd, 0);
    int fillers[4];
    for (int& filler : fillers) {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = htons(listener.port);
        connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    usleep(100000);
    SocketHandle socket = PlatformOpenSocket();
    uint64_t start = TestNowMs();
    int result = PlatformConnect(socket, kLoopback, listener.port, 300);
    uint64_t waited = TestNowMs() - start;
    EXPECT_EQ(result, 0);
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 5000u);
    // The socket is blocking again for whoever uses it next.
    EXPECT_EQ(fcntl(static_cast<int>(socket), F_GETFL) & O_NONBLOCK, 0);
    PlatformCloseSocket(socket);
    for (int filler : fillers) close(filler);
    close(listener.fd);
}

// The peer has gone: sending fails with -1 and never raises SIGPIPE, which
// would end the process.
TEST(NetworkTest, SendToAClosedPeerFailsWithoutSigpipe) {
    signal(SIGPIPE, SIG_DFL);
    Connection connection = Connect();
    ASSERT_GE(connection.server, 0);
    close(connection.server);
    connection.server = -1;
    std::string data(4096, 'x');
    long result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i) result = PlatformSend(connection.client, data.data(), data.size(), 1000);
    EXPECT_EQ(result, -1);
    CloseConnection(&connection);
}

// A peer that takes nothing: the buffers fill and a send ends with its time-out.
TEST(NetworkTest, SendEndsWithItsTimeOut) {
    Connection connection = Connect();
    ASSERT_GE(connection.server, 0);
    int small = 4096;
    setsockopt(static_cast<int>(connection.client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(connection.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string data(65536, 'x');
    long result = 0;
    int sends = 0;
    uint64_t start = 0;
    while (result > 0 || sends == 0) {
        start = TestNowMs();
        result = PlatformSend(connection.client, data.data(), data.size(), 200);
        if (++sends > 10000) break;
    }
    uint64_t waited = TestNowMs() - start;
    EXPECT_EQ(result, -1);
    EXPECT_GE(waited, 200u);
    EXPECT_LT(waited, 5000u);
    CloseConnection(&connection);
}

void Ignore(int) {}

// Nothing comes: -1 after the time-out, which signals do not cut short.
TEST(NetworkTest, ReceiveEndsWithItsTimeOutThroughSignals) {
    Connection connection = Connect();
    ASSERT_GE(connection.server, 0);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = Ignore;  // no SA_RESTART: poll sees EINTR
    struct sigaction previous;
    sigaction(SIGUSR1, &action, &previous);
    pthread_t receiver = pthread_self();
    std::atomic<bool> waiting{true};
    std::thread interrupter([&] {
        while (waiting.load()) {
            pthread_kill(receiver, SIGUSR1);
            usleep(20000);
        }
    });
    char area[16];
    uint64_t start = TestNowMs();
    long result = PlatformReceive(connection.client, area, sizeof area, 300);
    uint64_t waited = TestNowMs() - start;
    waiting.store(false);
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_GE(waited, 300u);
    EXPECT_LT(waited, 5000u);

    // A byte that comes later than a first, empty time-out is still received.
    ASSERT_EQ(send(connection.server, "1", 1, 0), 1);
    EXPECT_EQ(PlatformReceive(connection.client, area, sizeof area, 1000), 1);
    CloseConnection(&connection);
}

TEST(NetworkTest, NoSocketFailsEverything) {
    char area[4];
    EXPECT_EQ(PlatformSend(kNoSocket, "x", 1, 100), -1);
    EXPECT_EQ(PlatformReceive(kNoSocket, area, sizeof area, 100), -1);
    PlatformCloseSocket(kNoSocket);
}

}  // namespace
