// TCP to the report server on BSD sockets. Every wait has its time-out,
// and a peer that has gone never raises SIGPIPE.
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"

namespace {

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// Waits until `events` are possible on fd or the deadline passes.
// 1: ready (or an error or hang-up the next call will report); 0: time-out
// or a failed wait.
int WaitFor(int fd, short events, uint64_t deadline) {
    for (;;) {
        uint64_t now = PlatformNowMs();
        uint64_t left = deadline > now ? deadline - now : 0;
        pollfd entry;
        entry.fd = fd;
        entry.events = events;
        entry.revents = 0;
        int wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        int result = poll(&entry, 1, wait);
        if (result > 0) return 1;
        if (result == 0) {
            if (PlatformNowMs() >= deadline) return 0;
            continue;  // the longest single wait ended before the deadline
        }
        if (errno != EINTR) return 0;
    }
}

int SetBlocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return 0;
    int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace

int PlatformNetStartup() { return 1; }

void PlatformNetCleanup() {}

SocketHandle PlatformOpenSocket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNoSocket : static_cast<SocketHandle>(fd);
}

int PlatformLookupHost(const char* host, uint32_t* address) {
    if (host == nullptr || host[0] == 0 || address == nullptr) return 0;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    int result = 0;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr != nullptr) {
            *address = reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
            result = 1;
            break;
        }
    }
    freeaddrinfo(found);
    return result;
}

int PlatformConnect(SocketHandle socket, uint32_t address, uint16_t port, uint32_t timeoutMs) {
    if (socket == kNoSocket) return 0;
    int fd = Fd(socket);
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;

    if (!SetBlocking(fd, false)) return 0;
    int connected = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
        connected = 1;
    } else if (errno == EINPROGRESS || errno == EINTR) {
        // An interrupted connect goes on in the background, as a
        // non-blocking one does; either way its end is awaited here.
        if (WaitFor(fd, POLLOUT, deadline)) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) connected = 1;
        }
    }
    if (!SetBlocking(fd, true)) return 0;
    return connected;
}

long PlatformSend(SocketHandle socket, const void* data, size_t length, uint32_t timeoutMs) {
    if (socket == kNoSocket) return -1;
    if (length == 0) return 0;
    int fd = Fd(socket);
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    for (;;) {
        if (!WaitFor(fd, POLLOUT, deadline)) return -1;
        // Not waiting inside send: what fits now goes, the caller sends the rest.
        ssize_t sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) return static_cast<long>(sent);
        if (sent < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return -1;
    }
}

long PlatformReceive(SocketHandle socket, void* area, size_t capacity, uint32_t timeoutMs) {
    if (socket == kNoSocket) return -1;
    if (capacity == 0) return 0;
    int fd = Fd(socket);
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    for (;;) {
        if (!WaitFor(fd, POLLIN, deadline)) return -1;
        ssize_t received = recv(fd, area, capacity, MSG_DONTWAIT);
        if (received >= 0) return static_cast<long>(received);
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return -1;
    }
}

void PlatformCloseSocket(SocketHandle socket) {
    if (socket == kNoSocket) return;
    close(Fd(socket));
}
