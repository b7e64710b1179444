// hash_flood: keeps ATTACKERS wrong-password reports in flight against a
// report server, each from its own source address (IPv4 127.x.y.z and IPv6
// addresses each in a /64 of their own, alternately), and once the flood has
// run SETTLE seconds, sends the first reports of devices one at a time: a
// device whose login no one guesses, then one whose login is being guessed,
// and so on. Prints each device's answer and how long it took, and what the
// flood got.
//
// Needs the source addresses to be local: 127/8 is; for IPv6, run it in a
// network namespace with `ip -6 route add local 2001:db8::/32 dev lo` (see
// bench/hash_flood.sh). Exactly a device's bytes (BuildReportRequest).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "report/request.h"

namespace {

struct Options {
    int port = 0;
    int attackers = 15000;
    int guessed = 10;     // logins g0.. the flood guesses at, in turn
    int probes = 5;       // devices of each kind
    double settle = 10;   // seconds of flood before the first device
    std::string password = "secret";  // the devices' right password
};

int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Request(const std::string& login, const std::string& password) {
    char buffer[kReportRequestCapacity];
    size_t n = BuildReportRequest(buffer, sizeof buffer, login.c_str(), password.c_str(), "48.1", "11.5", "0");
    return std::string(buffer, n);
}

// Source address of attacker i: even ones IPv4, odd ones IPv6 in /64s of
// their own.
sockaddr_storage Source(int i, socklen_t* length) {
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    if (i % 2 == 0) {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        int n = i / 2;
        v4->sin_addr.s_addr = htonl((127u << 24) | ((1u + (n >> 16)) << 16) | (static_cast<unsigned>(n) & 0xffff));
        *length = sizeof *v4;
    } else {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        char text[64];
        std::snprintf(text, sizeof text, "2001:db8:%x:%x::1", (i / 2) >> 16, (i / 2) & 0xffff);
        inet_pton(AF_INET6, text, &v6->sin6_addr);
        *length = sizeof *v6;
    }
    return address;
}

sockaddr_storage Target(int family, int port, socklen_t* length) {
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    if (family == AF_INET) {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        *length = sizeof *v4;
    } else {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, "2001:db8:ffff:ffff::1", &v6->sin6_addr);
        *length = sizeof *v6;
    }
    return address;
}

struct Attacker {
    int fd = -1;
    int round = 0;
    std::string out;
    size_t sent = 0;
    std::string in;
};

// Connects (non-blocking) from attacker i's address and queues its request.
int Launch(int epollFd, int port, int i, Attacker* a, int guessed) {
    socklen_t sourceLength = 0, targetLength = 0;
    sockaddr_storage source = Source(i, &sourceLength);
    sockaddr_storage target = Target(source.ss_family, port, &targetLength);
    a->fd = socket(source.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (a->fd < 0) return 0;
    int one = 1;
    setsockopt(a->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The IPv6 range is local by a route, not by addresses on lo.
    setsockopt(a->fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
    if (bind(a->fd, reinterpret_cast<sockaddr*>(&source), sourceLength) != 0 ||
        (connect(a->fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0 && errno != EINPROGRESS)) {
        close(a->fd);
        a->fd = -1;
        return 0;
    }
    a->out = Request("g" + std::to_string((i + a->round) % guessed),
                     "wrong-" + std::to_string(i) + "-" + std::to_string(a->round));
    a->sent = 0;
    a->in.clear();
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    event.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, a->fd, &event);
    return 1;
}

char Code(const std::string& reply) {
    size_t blank = reply.find("\r\n\r\n");
    return blank != std::string::npos && reply.size() == blank + 5 ? reply[blank + 4] : '-';
}

// One device's report over blocking IPv4 from its own address; the time to
// its answer, and the code.
double Probe(int port, const std::string& login, const std::string& password, unsigned source, char* code) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    socklen_t length = 0;
    sockaddr_storage to = Target(AF_INET, port, &length);
    timeval timeout{60, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int64_t start = NowUs();
    std::string request = Request(login, password);
    *code = '-';
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char reply[512];
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        if (n > 0) *code = Code(std::string(reply, static_cast<size_t>(n)));
    }
    close(fd);
    return (NowUs() - start) / 1e6;
}

int ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--port") o->port = std::atoi(value);
        else if (name == "--attackers") o->attackers = std::atoi(value);
        else if (name == "--guessed") o->guessed = std::atoi(value);
        else if (name == "--probes") o->probes = std::atoi(value);
        else if (name == "--settle") o->settle = std::atof(value);
        else if (name == "--password") o->password = value;
        else return 0;
    }
    return o->port > 0 && o->attackers > 0 && o->guessed > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "Usage: hash_flood --port PORT [--attackers N] [--guessed N] [--probes N] [--settle SECONDS]\n"
                     "                  [--password TEXT]\n"
                     "Devices: logins i0.. (not guessed) and g0.. (guessed), all with --password.\n");
        return 2;
    }
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Attacker> attackers(static_cast<size_t>(o.attackers));
    int failedLaunches = 0;
    for (int i = 0; i < o.attackers; ++i) failedLaunches += !Launch(epollFd, o.port, i, &attackers[i], o.guessed);
    if (failedLaunches > 0) std::fprintf(stderr, "hash_flood: %d attackers could not connect\n", failedLaunches);
    std::map<char, long> codes;
    int64_t start = NowUs();
    int64_t probesAt = start + static_cast<int64_t>(o.settle * 1e6);
    epoll_event events[256];
    int probing = 0;
    int pipeFds[2] = {-1, -1};
    for (;;) {
        int n = epoll_wait(epollFd, events, 256, 100);
        for (int e = 0; e < n; ++e) {
            int i = static_cast<int>(events[e].data.u32);
            Attacker* a = &attackers[i];
            if (a->sent < a->out.size()) {
                ssize_t w = send(a->fd, a->out.data() + a->sent, a->out.size() - a->sent, MSG_NOSIGNAL);
                if (w > 0) a->sent += static_cast<size_t>(w);
            }
            char buffer[512];
            ssize_t r;
            while ((r = recv(a->fd, buffer, sizeof buffer, 0)) > 0) a->in.append(buffer, static_cast<size_t>(r));
            int ended = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                        (events[e].events & (EPOLLERR | EPOLLHUP));
            if (!ended) continue;
            ++codes[a->in.empty() ? 'x' : Code(a->in)];
            close(a->fd);
            ++a->round;
            Launch(epollFd, o.port, i, a, o.guessed);
        }
        if (!probing && NowUs() >= probesAt) {
            // In a child process, so that its blocking waits do not stop the flood.
            if (pipe(pipeFds) != 0) return 1;
            if (fork() == 0) {
                close(pipeFds[0]);
                FILE* out = fdopen(pipeFds[1], "w");
                for (int k = 0; k < o.probes; ++k) {
                    for (int kind = 0; kind < 2; ++kind) {
                        std::string login = kind == 0 ? "i" + std::to_string(k) : "g" + std::to_string(k % o.guessed);
                        char code;
                        double seconds = Probe(o.port, login, o.password, (127u << 24) | (250u << 16) | (k * 2 + kind),
                                               &code);
                        std::fprintf(out, "%s %s %.3f %c\n", kind == 0 ? "not-guessed" : "guessed", login.c_str(),
                                     seconds, code);
                        std::fflush(out);
                    }
                }
                std::fclose(out);
                _exit(0);
            }
            close(pipeFds[1]);
            fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
            probing = 1;
        }
        if (probing) {
            char buffer[4096];
            ssize_t r = read(pipeFds[0], buffer, sizeof buffer);
            if (r > 0) std::fwrite(buffer, 1, static_cast<size_t>(r), stdout), std::fflush(stdout);
            if (r == 0) break;
        }
    }
    double seconds = (NowUs() - start) / 1e6;
    std::printf("flood: %.1f s, answers:", seconds);
    for (const auto& code : codes) std::printf(" %c=%ld", code.first, code.second);
    std::printf("\n");
    return 0;
}
