// report_load: loads a report server the way a fleet of devices does. Each
// report is a new connection carrying exactly the bytes a device sends
// (BuildReportRequest), and its reply is read once, at most 512 bytes, as a
// device reads it. Prints what came back and how long it took.
#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report/request.h"

namespace {

// Runs a closed-loop load test over non-blocking TCP sockets. The main thread parses the options
// into one Shared object, resolves the servers and splits the concurrency among worker threads.
// Each worker drives its own slots with its own epoll instance: a free slot takes the next report
// number, connects, sends, reads and is freed for another. Workers share only an atomic report
// counter while running and merge their outcomes under a mutex as they end. After joining them the
// main thread prints the summary and, on request, rebuilds each report's texts from its number for
// the results file.
const char kUsage[] =
    "Usage: report_load --port PORT [options]\n"
    "Sends positions to a report server as many devices would: one new connection per\n"
    "report, the exact request bytes of a device, the reply read once (512 bytes).\n"
    "Device i logs in as PREFIXi with the given password.\n"
    "\n"
    "  --host ADDR          server's IPv4 address (127.0.0.1)\n"
    "  --port PORT[,PORT..] server's port (required); with several, device i\n"
    "                       always reports to the (i mod count)-th, as to several\n"
    "                       instances of one server\n"
    "  --devices N          number of devices/accounts (100)\n"
    "  --first N            index of the first device (0)\n"
    "  --round N            the first report's round (0): a run with --round R\n"
    "                       goes on where one of R rounds ended\n"
    "  --prefix TEXT        login prefix (dev)\n"
    "  --password TEXT      every device's password (secret)\n"
    "  --concurrency N      reports in flight at once (64)\n"
    "  --reports N          reports to send in all (devices)\n"
    "  --duration SECONDS   send for this long instead of a count\n"
    "  --threads N          sending threads (4)\n"
    "  --timeout-ms N       a report with no reply after this is counted as none (30000)\n"
    "  --results FILE       one line per report: login latitude longitude result\n"
    "                       (result is the reply's code, or 'none')\n"
    "  --help               this text\n"
    "SIGTERM or SIGINT ends it early: no new reports, the rest is counted and written.\n"
    "\n"
    "Prints one line: reports=N code1=N ... none=N seconds=S stored_per_second=R\n"
    "p50_ms=A p99_ms=B max_ms=C. Exit status 0 when it ran, 2 for bad options.\n";

// The defaults hold unless ParseOptions overwrites them. An empty ports list means none was given,
// which ParseOptions refuses.
struct Options {
    std::string host = "127.0.0.1";
    std::vector<int> ports;
    long devices = 100;
    long first = 0;
    long round = 0;
    std::string prefix = "dev";
    std::string password = "secret";
    long concurrency = 64;
    // -1 means not given; ParseOptions then replaces it with the number of devices, one round. An
    // explicit 0 stays 0.
    long reports = -1;
    // Above 0 it selects the timed mode, in which TakeIndex ignores reports.
    double duration = 0;
    int threads = 4;
    long timeoutMs = 30000;
    std::string results;
};

// The monotonic clock keeps latencies and deadlines right when the wall clock is set during a run.
// 2 s and 500000 ns give 2000500.
int64_t NowUs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// One finished report, answered or not. The index is enough to rebuild its login and position
// through ReportTexts, so no texts are kept.
struct Outcome {
    long index;
    char code;  // '0'..'9', or 'n' for none
    int64_t latencyUs;
};

// options, servers and endUs are filled in before the first worker starts and only read
// afterwards, so they need no lock. next is atomic, and outcomes is appended to under mutex.
struct Shared {
    Options options;
    std::vector<sockaddr_in> servers;
    std::atomic<long> next{0};
    int64_t endUs = 0;  // for --duration
    std::mutex mutex;
    std::vector<Outcome> outcomes;
};

// Report k is sent by device k % devices; its longitude counts the device's
// reports (from --round on), so every report of a run has a position of its
// own and a device moves east by 0.0001 degrees a report.
void ReportTexts(const Options& options, long k, std::string* login, char* latitude, char* longitude,
                 char* speed) {
    // With 100 devices, first 0 and round 0, report 250 is device 50 in round 2: latitude -79.95,
    // longitude -178.9998, speed 0. The result depends on nothing but options and k, which lets
    // main write the same texts again later.
    long device = options.first + k % options.devices;
    long round = options.round + k / options.devices;
    *login = options.prefix + std::to_string(device);
    // The remainder keeps latitudes from -80 to 79.999; device 160000 starts again at -80.
    FormatReportNumber(-80.0 + static_cast<double>(device % 160000) * 0.001, latitude);
    // Wraps after 3500000 rounds, so longitudes stay between -179 and 170.9999.
    FormatReportNumber(-179.0 + static_cast<double>(round % 3500000) * 0.0001, longitude);
    FormatReportNumber(static_cast<double>(device % 50) * 0.5, speed);
}

// One place for a report in flight. An index of 0 or more marks it busy, -1 free. epoll holds a
// pointer to the slot, so it must not move in memory while its connection is open.
struct Slot {
    int fd = -1;
    long index = -1;
    int64_t startUs = 0;
    // 1 while waiting for the connection to be writable, 0 once the request is sent and the reply
    // is awaited.
    int sending = 1;
    char request[kReportRequestCapacity];
    size_t length = 0;
};

// SIGTERM or SIGINT: no new reports; those in flight are finished and
// everything is counted and written as usual.
// A lock-free atomic: safe in a signal handler and read by every thread.
std::atomic<int> stopRequested{0};
void RequestStop(int) { stopRequested.store(1); }

// Hands out each report number once across all threads, or -1 when no more are to be sent. The
// stop flag and the deadline are checked before the counter moves, so a refusal on either uses up
// no number.
long TakeIndex(Shared* shared) {
    const Options& o = shared->options;
    if (stopRequested.load()) return -1;
    if (o.duration > 0 && NowUs() >= shared->endUs) return -1;
    long k = shared->next.fetch_add(1);
    // The counter may run past reports, as each worker draws one number too many; those numbers
    // are dropped here.
    if (o.duration <= 0 && k >= o.reports) return -1;
    return k;
}

// Returns 1 when the connection is under way, 0 when there is nothing left to send, and -1 when
// this report failed at once. After -1 the caller must call Finish, which records the failure and
// closes any socket already opened.
int Start(Shared* shared, int epollFd, Slot* slot) {
    long k = TakeIndex(shared);
    if (k < 0) return 0;
    std::string login;
    char latitude[16], longitude[16], speed[16];
    ReportTexts(shared->options, k, &login, latitude, longitude, speed);
    // Set before anything can fail, so that Finish records a failed start under its own report
    // number.
    slot->index = k;
    slot->length = BuildReportRequest(slot->request, sizeof slot->request, login.c_str(),
                                      shared->options.password.c_str(), latitude, longitude, speed);
    // Taken before the socket is made, so the latency includes connecting.
    slot->startUs = NowUs();
    slot->sending = 1;
    slot->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot->fd < 0) return -1;
    // A device keeps to one instance, so its password is verified in full once.
    const sockaddr_in& server =
        shared->servers[static_cast<size_t>((shared->options.first + k % shared->options.devices) %
                                            static_cast<long>(shared->servers.size()))];
    int r = connect(slot->fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    // A non-blocking connect normally reports EINPROGRESS; its real result is picked up in Worker
    // through SO_ERROR.
    if (r != 0 && errno != EINPROGRESS) return -1;
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    // The socket becomes writable when the connect has ended, whether well or badly.
    event.events = EPOLLOUT;
    event.data.ptr = slot;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, slot->fd, &event) != 0) return -1;
    return 1;
}

// Ends a report in every case: success, failed start, error or timeout. Closing the descriptor
// also takes it out of the epoll set, and index -1 frees the slot. The caller keeps the count of
// active slots, since a failed start was never counted.
void Finish(std::vector<Outcome>* outcomes, Slot* slot, char code) {
    outcomes->push_back(Outcome{slot->index, code, NowUs() - slot->startUs});
    if (slot->fd >= 0) close(slot->fd);
    slot->fd = -1;
    slot->index = -1;
}

// The reply's code as a device reads it: the one character after the blank
// line of a "200 OK" reply; anything else is none.
char ReplyCode(const char* reply, size_t length) {
    std::string text(reply, length);
    size_t blank = text.find("\r\n\r\n");
    // When "200 OK" is absent, find gives npos, which is greater than blank, so this one test
    // covers both a missing status and one found only in the body.
    if (blank == std::string::npos || text.find("200 OK") > blank) return 'n';
    // Exactly one character may follow the four bytes of the blank line: with blank at 40 the
    // length must be 45 and the code is at 44.
    if (length != blank + 5) return 'n';
    char c = text[blank + 4];
    return c >= '0' && c <= '9' ? c : 'n';
}

void Worker(Shared* shared, long share) {
    // Sized once and never resized, because epoll events carry pointers into it.
    std::vector<Slot> slots(static_cast<size_t>(std::max(1L, share)));
    std::vector<Outcome> outcomes;
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    long active = 0;
    int exhausted = 0;
    std::vector<epoll_event> events(256);
    const int64_t timeoutUs = shared->options.timeoutMs * 1000;
    int64_t lastSweep = NowUs();
    for (;;) {
        // Refills free slots before each wait. Doing it here, after the whole batch of events is
        // handled, means no event of a closed connection can reach a slot already reused.
        for (Slot& slot : slots) {
            if (exhausted || slot.index >= 0) continue;
            int r = Start(shared, epollFd, &slot);
            if (r == 0) {
                // Stays set for good: from now on the worker only finishes what is in flight.
                exhausted = 1;
            } else if (r < 0) {
                Finish(&outcomes, &slot, 'n');
            } else {
                ++active;
            }
        }
        if (active == 0 && exhausted) break;
        // The 100 ms limit lets the loop reach the timeout sweep even when no socket is ready.
        // Sockets beyond the 256 events of one call are reported by the next.
        int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), 100);
        for (int i = 0; i < n; ++i) {
            Slot* slot = static_cast<Slot*>(events[i].data.ptr);
            if (slot->sending) {
                int error = 0;
                socklen_t errorLength = sizeof error;
                getsockopt(slot->fd, SOL_SOCKET, SO_ERROR, &error, &errorLength);
                // The request goes out in a single send; an incomplete one is counted as none
                // rather than continued.
                if (error != 0 || send(slot->fd, slot->request, slot->length, MSG_NOSIGNAL) !=
                                      static_cast<ssize_t>(slot->length)) {
                    Finish(&outcomes, slot, 'n');
                    --active;
                    continue;
                }
                slot->sending = 0;
                epoll_event event;
                std::memset(&event, 0, sizeof event);
                // From here the slot waits for the reply; without the change the still writable
                // socket would wake the loop at once.
                event.events = EPOLLIN;
                event.data.ptr = slot;
                epoll_ctl(epollFd, EPOLL_CTL_MOD, slot->fd, &event);
                continue;
            }
            // One read, as the device does.
            char reply[512];
            ssize_t got = recv(slot->fd, reply, sizeof reply, 0);
            // A closed connection (0) and an error (-1) both count as none.
            Finish(&outcomes, slot, got > 0 ? ReplyCode(reply, static_cast<size_t>(got)) : 'n');
            --active;
        }
        int64_t now = NowUs();
        // Looks through all slots at most about ten times a second, so a timeout may be noticed
        // some 100 ms late.
        if (now - lastSweep > 100000) {
            lastSweep = now;
            for (Slot& slot : slots) {
                if (slot.index >= 0 && now - slot.startUs > timeoutUs) {
                    Finish(&outcomes, &slot, 'n');
                    --active;
                }
            }
        }
    }
    close(epollFd);
    // Results are gathered locally and merged once, so threads do not contend for the lock while
    // sending.
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->outcomes.insert(shared->outcomes.end(), outcomes.begin(), outcomes.end());
}

// Accepts only a whole decimal number: empty text, trailing characters as in "12x", and values out
// of range give 0 and leave *value untouched.
int ParseLong(const char* text, long* value) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return 0;
    *value = v;
    return 1;
}

// "P1,P2,...": at least one port, no empty entries.
int ParsePorts(const char* text, std::vector<int>* ports) {
    ports->clear();
    std::string rest = text;
    for (;;) {
        size_t comma = rest.find(',');
        long port = 0;
        // With no comma left, substr takes all of rest. A trailing comma leaves an empty rest,
        // which ParseLong refuses.
        if (!ParseLong(rest.substr(0, comma).c_str(), &port) || port <= 0 || port > 65535) return 0;
        ports->push_back(static_cast<int>(port));
        if (comma == std::string::npos) return 1;
        rest = rest.substr(comma + 1);
    }
}

int ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "report_load: %s needs a value\n", name.c_str());
            return 0;
        }
        const char* value = argv[++i];
        long number = 0;
        // Tried for every value, but text options are matched first, so a prefix of "12" or a
        // password of "abc" is taken as it stands.
        int isNumber = ParseLong(value, &number);
        if (name == "--host") o->host = value;
        else if (name == "--prefix") o->prefix = value;
        else if (name == "--password") o->password = value;
        else if (name == "--results") o->results = value;
        else if (name == "--duration") o->duration = std::atof(value);
        else if (name == "--port" && !isNumber) {
            if (!ParsePorts(value, &o->ports)) {
                std::fprintf(stderr, "report_load: --port %s: not a list of ports\n", value);
                return 0;
            }
        }
        else if (!isNumber || number < 0) {
            std::fprintf(stderr, "report_load: %s %s: not a number I can use\n", name.c_str(), value);
            return 0;
        } else if (name == "--port") o->ports = {static_cast<int>(number)};
        else if (name == "--devices") o->devices = number;
        else if (name == "--first") o->first = number;
        else if (name == "--round") o->round = number;
        else if (name == "--concurrency") o->concurrency = number;
        else if (name == "--reports") o->reports = number;
        else if (name == "--threads") o->threads = static_cast<int>(number);
        else if (name == "--timeout-ms") o->timeoutMs = number;
        else {
            std::fprintf(stderr, "report_load: unknown option %s (see --help)\n", name.c_str());
            return 0;
        }
    }
    // Checks the single port, which the loop above stores without a range check.
    int portsValid = !o->ports.empty();
    for (int port : o->ports) portsValid = portsValid && port > 0 && port <= 65535;
    if (!portsValid || o->devices <= 0 || o->concurrency <= 0 || o->threads <= 0) {
        std::fprintf(stderr, "report_load: --port, and positive --devices, --concurrency, --threads, are needed\n");
        return 0;
    }
    if (o->reports < 0) o->reports = o->devices;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Shared shared;
    if (!ParseOptions(argc, argv, &shared.options)) return 2;
    const Options& o = shared.options;
    for (int port : o.ports) {
        sockaddr_in server;
        std::memset(&server, 0, sizeof server);
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, o.host.c_str(), &server.sin_addr) != 1) {
            std::fprintf(stderr, "report_load: --host %s: not an IPv4 address\n", o.host.c_str());
            return 2;
        }
        shared.servers.push_back(server);
    }
    // One descriptor per report in flight.
    rlimit files;
    // Raises the soft limit to the hard one, as far as an ordinary process may; if that fails, the
    // run goes on with the old limit.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    signal(SIGTERM, RequestStop);
    signal(SIGINT, RequestStop);
    signal(SIGPIPE, SIG_IGN);
    // No more threads than reports in flight, so every worker has at least one slot.
    int threads = static_cast<int>(std::min<long>(o.threads, o.concurrency));
    int64_t startUs = NowUs();
    // Must be set before the workers start, as they read it without a lock.
    shared.endUs = startUs + static_cast<int64_t>(o.duration * 1e6);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The remainder goes to the first threads: concurrency 10 over 4 threads gives 3, 3, 2, 2.
        long share = o.concurrency / threads + (t < o.concurrency % threads ? 1 : 0);
        workers.emplace_back(Worker, &shared, share);
    }
    for (std::thread& w : workers) w.join();
    // Includes the time spent waiting for the last replies after sending stopped.
    double seconds = static_cast<double>(NowUs() - startUs) / 1e6;

    std::vector<Outcome>& outcomes = shared.outcomes;
    // Places 0 to 9 count the reply codes, place 10 the reports with none.
    long counts[11] = {0};
    std::vector<int64_t> latencies;
    latencies.reserve(outcomes.size());
    for (const Outcome& outcome : outcomes) {
        counts[outcome.code == 'n' ? 10 : outcome.code - '0']++;
        latencies.push_back(outcome.latencyUs);
    }
    std::sort(latencies.begin(), latencies.end());
    // Picks the nearest element of the sorted list without interpolating: of 100 latencies, 0.5
    // takes index 50 and 0.99 index 98. Reports with no reply are in the list too, so timeouts
    // raise the upper figures.
    auto percentile = [&](double p) -> double {
        if (latencies.empty()) return 0;
        size_t at = static_cast<size_t>(p * static_cast<double>(latencies.size() - 1) + 0.5);
        return static_cast<double>(latencies[at]) / 1000.0;
    };
    std::printf("reports=%zu", outcomes.size());
    for (int c = 0; c < 10; ++c) {
        if (counts[c] != 0) std::printf(" code%d=%ld", c, counts[c]);
    }
    // Only replies with code 1 count towards stored_per_second.
    std::printf(" none=%ld seconds=%.3f stored_per_second=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n", counts[10],
                seconds, seconds > 0 ? static_cast<double>(counts[1]) / seconds : 0.0, percentile(0.5),
                percentile(0.99), latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1000.0);

    if (!o.results.empty()) {
        FILE* file = std::fopen(o.results.c_str(), "w");
        if (file == nullptr) {
            std::fprintf(stderr, "report_load: cannot write %s: %s\n", o.results.c_str(), strerror(errno));
            return 1;
        }
        // Outcomes arrive grouped by worker and in order of finishing; sorting by index restores
        // the order in which report numbers were handed out.
        std::sort(outcomes.begin(), outcomes.end(),
                  [](const Outcome& a, const Outcome& b) { return a.index < b.index; });
        for (const Outcome& outcome : outcomes) {
            std::string login;
            char latitude[16], longitude[16], speed[16];
            ReportTexts(o, outcome.index, &login, latitude, longitude, speed);
            if (outcome.code == 'n') std::fprintf(file, "%s %s %s none\n", login.c_str(), latitude, longitude);
            else std::fprintf(file, "%s %s %s %c\n", login.c_str(), latitude, longitude, outcome.code);
        }
        std::fclose(file);
    }
    return 0;
}
