// A store in a temporary directory, accounts in it, and a client that
// talks to a report listener the way a device does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "report/request.h"
#include "server/accounts/accounts.h"
#include "server/store/store.h"

inline std::string MakeTempDir() {
    char pattern[] = "/tmp/vestrel-server-test-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? dir : "";
}

inline void RemoveDir(const std::string& dir) {
    if (dir.size() > 5) {
        std::string command = "rm -rf '" + dir + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
}

inline int AddTestAccount(Store* store, const std::string& login, const std::string& password, int locked = 0) {
    Account account;
    account.login = login;
    account.locked = locked;
    if (!HashPassword(password, &account.passwordHash)) return 0;
    std::string error;
    return AddAccount(store, account, &error);
}

// The exact bytes a device sends.
inline std::string DeviceRequest(const std::string& login, const std::string& password, const char* latitude,
                                 const char* longitude, const char* speed) {
    char buffer[kReportRequestCapacity];
    size_t length =
        BuildReportRequest(buffer, sizeof buffer, login.c_str(), password.c_str(), latitude, longitude, speed);
    return std::string(buffer, length);
}

// The same request with CR LF line ends, as a proxy would pass it on.
inline std::string WithCrLf(const std::string& request) {
    std::string out;
    for (char c : request) {
        if (c == '\n') out += "\r\n";
        else out.push_back(c);
    }
    return out;
}

inline int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval timeout{60, 0};  // a bound against a hang, never reached when it works
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline int SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return 0;
        sent += static_cast<size_t>(n);
    }
    return 1;
}

// One receive of up to 512 bytes, as a device reads its reply.
inline std::string ReadOnce(int fd) {
    char reply[512];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    return n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string();
}

inline std::string Exchange(int port, const std::string& request) {
    int fd = ConnectTo(port);
    if (fd < 0) return "(no connection)";
    std::string reply = SendAll(fd, request) ? ReadOnce(fd) : std::string("(send failed)");
    close(fd);
    return reply;
}

// The result code of a whole one-character reply, or 0.
inline char ReplyCode(const std::string& reply) {
    const std::string head = "HTTP/1.0 200 OK\r\n";
    size_t blank = reply.find("\r\n\r\n");
    if (reply.compare(0, head.size(), head) != 0 || blank == std::string::npos || reply.size() != blank + 5) {
        return 0;
    }
    return reply[blank + 4];
}
