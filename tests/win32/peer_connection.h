// Plain Winsock connections to the Linux-side peers that a test's harness
// starts on 127.0.0.1, at the port named by an environment variable.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <cstdlib>

// The peer's port, or 0 when the harness gave none.
inline uint16_t PeerPort(const char* variable) {
    const char* text = std::getenv(variable);
    if (text == nullptr) return 0;
    long port = std::strtol(text, nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

inline uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A blocking connection to the peer, or INVALID_SOCKET. WSAStartup first.
inline SOCKET ConnectToPeer(uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = Loopback();
    if (connect(s, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Sends all of `data`; false when the connection fails first.
inline bool SendAll(SOCKET s, const char* data, int length) {
    while (length > 0) {
        int sent = send(s, data, length, 0);
        if (sent <= 0) return false;
        data += sent;
        length -= sent;
    }
    return true;
}
