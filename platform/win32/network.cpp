// TCP to the report server on Winsock 2.2. Every wait has its time-out: a
// select before each call, on a socket that never blocks.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "platform/platform.h"

namespace {

SOCKET Socket(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Picks the sets WaitFor hands to select: the read set for kWaitRead, the write set for the other
// two, and the except set for kWaitConnect alone.
enum Wait { kWaitRead, kWaitWrite, kWaitConnect };

// Waits until the socket is ready or the deadline passes. 1: ready (or an
// error the next call reports); 0: time-out, or a failed connect, which
// Winsock shows in the except set.
int WaitFor(SOCKET socket, Wait wait, uint64_t deadline) {
    // select overwrites its sets, so they are filled anew on each pass, and the time left is
    // worked out again from the fixed deadline.
    for (;;) {
        uint64_t now = PlatformNowMs();
        // The times are unsigned: without this test a deadline already past would wrap to a huge
        // wait. With 0 left, select still polls once, so a socket that is ready now counts as
        // ready.
        uint64_t left = deadline > now ? deadline - now : 0;
        if (left > 1000000) left = 1000000;  // one select at a time, well in range
        timeval timeout;
        // For example, 1500 ms left becomes 1 s and 500000 microseconds.
        timeout.tv_sec = static_cast<long>(left / 1000);
        timeout.tv_usec = static_cast<long>((left % 1000) * 1000);
        fd_set ready;
        fd_set failed;
        FD_ZERO(&ready);
        FD_ZERO(&failed);
        FD_SET(socket, &ready);
        FD_SET(socket, &failed);
        int result = select(0, wait == kWaitRead ? &ready : nullptr, wait == kWaitRead ? nullptr : &ready,
                            wait == kWaitConnect ? &failed : nullptr, &timeout);
        if (result > 0) {
            if (wait == kWaitConnect && FD_ISSET(socket, &failed)) return 0;
            return 1;
        }
        // A select that fails gives the same 0 as a time-out, so callers can't tell the two apart.
        if (result < 0) return 0;
        // A select that ran out may have ended only its own slice: a wait of 2500000 ms takes
        // slices of 1000000, 1000000 and about 500000 ms.
        if (PlatformNowMs() >= deadline) return 0;
    }
}

int SetBlocking(SOCKET socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &nonBlocking) == 0;
}

}  // namespace

int PlatformNetStartup() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
    // WSAStartup can succeed with a lower version than the one asked for. That success still
    // counts as a start, so it is undone before failing.
    if (data.wVersion != MAKEWORD(2, 2)) {
        WSACleanup();
        return 0;
    }
    return 1;
}

// Winsock counts starts, so this must be called once for each PlatformNetStartup that returned 1,
// and not after one that returned 0.
void PlatformNetCleanup() { WSACleanup(); }

SocketHandle PlatformOpenSocket() {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) return kNoSocket;
    // Never blocking: every wait is the select of the call that needs it.
    if (!SetBlocking(socket, false)) {
        closesocket(socket);
        return kNoSocket;
    }
    return static_cast<SocketHandle>(socket);
}

int PlatformLookupHost(const char* host, uint32_t* address) {
    if (host == nullptr || host[0] == 0 || address == nullptr) return 0;
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // This call blocks and takes no time-out; a caller that needs a bound must run it on another
    // thread. Winsock must already be started on entry.
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    int result = 0;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        // The first IPv4 address wins. It stays in network byte order, as PlatformConnect expects
        // it; on failure `address` is left unwritten.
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
    SOCKET s = Socket(socket);
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    // On a non-blocking socket connect normally reports WSAEWOULDBLOCK and goes on in the
    // background; any other error is final.
    if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) return 1;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return 0;
    if (!WaitFor(s, kWaitConnect, deadline)) return 0;
    // Being ready doesn't prove the connection was made, so the socket's own pending error
    // decides.
    int error = 0;
    int length = sizeof error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return 0;
    return error == 0;
}

long PlatformSend(SocketHandle socket, const void* data, size_t length, uint32_t timeoutMs) {
    if (socket == kNoSocket) return -1;
    if (length == 0) return 0;
    SOCKET s = Socket(socket);
    int chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(length);
    // Taken once, so retries after WSAEWOULDBLOCK share one time-out instead of each starting a
    // new one.
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    for (;;) {
        if (!WaitFor(s, kWaitWrite, deadline)) return -1;
        // What fits now goes; the caller sends the rest.
        int sent = send(s, static_cast<const char*>(data), chunk, 0);
        if (sent > 0) return sent;
        if (sent < 0 && WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return -1;
    }
}

long PlatformReceive(SocketHandle socket, void* area, size_t capacity, uint32_t timeoutMs) {
    if (socket == kNoSocket) return -1;
    if (capacity == 0) return 0;
    SOCKET s = Socket(socket);
    // recv takes an int and long has 32 bits on Windows, so the cap also keeps the returned count
    // from turning negative.
    int wanted = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    uint64_t deadline = PlatformNowMs() + timeoutMs;
    for (;;) {
        if (!WaitFor(s, kWaitRead, deadline)) return -1;
        int received = recv(s, static_cast<char*>(area), wanted, 0);
        // 0 means the peer has closed its sending side. A capacity of 0 returns 0 too, so a caller
        // looking for the end must offer room.
        if (received >= 0) return received;
        if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
        return -1;
    }
}

void PlatformCloseSocket(SocketHandle socket) {
    if (socket == kNoSocket) return;
    closesocket(Socket(socket));
}
