// vestrel_test_server: the test server, a stand-in for a report server on
// this machine, for the client's tests. Takes HTTP/1.0 POSTs of positions, checks them against its
// own users and answers with the one-character result code.
//
//   vestrel_test_server [--listen ADDR:PORT] [--login L --password P]
//                         [--user L:P]... [--users FILE] [--csv FILE] [--once] [--record FILE]
//                         [--late MS] [--split] [--close] [--silent] [--status404]
//                         [--reset-after N] [--megabyte] [--trickle MS] [--no-read]
//
// Listens on loopback only (127.0.0.0/8; default 127.0.0.1:80). Prints
// "vestrel_test_server: listening on ADDR:PORT" once ready, then one line
// per report (time, login, lat, lon, speed, result; never the password).
// Result codes: 1 accepted and stored, 2 unknown login, 5 wrong password,
// 6 bad query. --users reads L:P lines from a file or standard input, so
// that no password need stand on the command line. --record appends every request as it came, password and
// all, for tests that check the bytes on the wire. The test modes: --late
// answers after a delay, --split sends the body ~300 ms after the header,
// --close closes without answering, --silent never answers and holds the
// connection until the client closes it, --status404 answers with status
// 404 (and the result code as its body). For the fault tests: --reset-after
// sends the first N bytes of the answer and resets the connection,
// --megabyte sends 1 MB more after the answer, --trickle sends the answer a
// byte every MS ms, --no-read never reads the request (nor answers) and
// holds the connection until the client closes it. Ends on SIGTERM or SIGINT.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/form.h"
#include "text/listen_address.h"
#include "text/report_protocol.h"
#include "tools/tool_signals.h"

namespace {

const size_t kMostHeaderBytes = 16 * 1024;
const size_t kMostBodyBytes = 64 * 1024;
const int kRequestWaitMs = 10000;  // a client that sends nothing is dropped
const int kSplitPauseMs = 300;

struct User {
    std::string login;
    std::string password;
};

struct Options {
    in_addr address{};
    uint16_t port = 80;
    std::vector<User> users;
    const char* csv = nullptr;
    const char* record = nullptr;
    bool once = false;
    long lateMs = 0;
    bool split = false;
    bool closeSilently = false;  // --close
    bool silent = false;
    bool status404 = false;
    long resetAfter = -1;  // below 0: no reset
    bool megabyte = false;
    long trickleMs = 0;
    bool noRead = false;
};

// At most a minute at a time, so the loop looks at its state now and then.
int Wait(pollfd* entries, nfds_t count, uint64_t milliseconds) {
    return ToolWait(entries, count, milliseconds > 60000 ? 60000 : milliseconds);
}

void Usage() {
    fprintf(stderr,
            "usage: vestrel_test_server [--listen ADDR:PORT] [--login L --password P] [--user L:P]...\n"
            "                             [--users FILE] [--csv FILE] [--once] [--record FILE] [--late MS]\n"
            "                             [--split] [--close] [--silent] [--status404]\n"
            "                             [--reset-after N] [--megabyte] [--trickle MS] [--no-read]\n"
            "       vestrel_test_server --help\n");
}

// One line per option; the test modes say what the server does instead of
// a plain answer.
void Help() {
    printf(
        "vestrel_test_server: a stand-in for a report server on this machine, for tests.\n"
        "Takes the HTTP/1.0 POSTs of positions, checks login and password against its own\n"
        "users and answers with the one-character result code: 1 accepted and stored,\n"
        "2 unknown login, 5 wrong password, 6 bad query. Prints one line per report (never\n"
        "the password). Ends on SIGTERM or SIGINT.\n"
        "\n"
        "Options:\n"
        "  --listen ADDR:PORT  where to listen, loopback only (default 127.0.0.1:80)\n"
        "  --login L --password P  one user (the password is then on the command line)\n"
        "  --user L:P          one user, again and again for more\n"
        "  --users FILE        users from FILE, one L:P a line (- for standard input), so\n"
        "                      that no password stands on the command line\n"
        "  --csv FILE          append each accepted report to FILE (time,login,lat,lon,speed)\n"
        "  --once              end after the first connection\n"
        "  --record FILE       append every request as it came, password and all\n"
        "  --help              this text\n"
        "\n"
        "Test modes:\n"
        "  --late MS           answer only MS milliseconds after the request\n"
        "  --split             send the body about 300 ms after the header\n"
        "  --close             close the connection without answering\n"
        "  --silent            never answer; hold the connection until the client closes it\n"
        "  --status404         answer with status 404 Not Found (the result code as body)\n"
        "  --reset-after N     send the first N bytes of the answer, then reset the connection\n"
        "  --megabyte          send 1 MB more after the answer\n"
        "  --trickle MS        send the answer one byte every MS milliseconds\n"
        "  --no-read           never read the request nor answer; hold the connection until\n"
        "                      the client closes it\n");
}

// Adds the users of `path` (L:P a line, "-" standard input).
bool ReadUsers(const char* path, Options* options) {
    FILE* file = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (file == nullptr) return false;
    char line[512];
    bool ok = true;
    while (ok && fgets(line, sizeof line, file) != nullptr) {
        size_t length = strcspn(line, "\r\n");
        line[length] = 0;
        if (length == 0) continue;
        const char* colon = strchr(line, ':');
        ok = colon != nullptr && colon != line;
        if (ok) options->users.push_back({std::string(line, static_cast<size_t>(colon - line)), colon + 1});
    }
    if (file != stdin) fclose(file);
    return ok;
}

// `*said` is set when the reason has been printed already.
bool ParseListen(const char* text, Options* options, bool* said) {
    std::string host;
    int port = 0;
    if (!SplitListenAddress(text, &host, &port)) return false;
    // IPv4 only: the client's tests reach it on 127.0.0.0/8.
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        fprintf(stderr, "vestrel_test_server: %s is no IPv4 address\n", host.c_str());
        *said = true;
        return false;
    }
    options->address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    // This server is for this machine only.
    if ((ntohl(options->address.s_addr) >> 24) != 127) {
        fprintf(stderr, "vestrel_test_server: %s is not a loopback address (127.0.0.0/8)\n", host.c_str());
        *said = true;
        return false;
    }
    options->port = static_cast<uint16_t>(port);
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    inet_pton(AF_INET, "127.0.0.1", &options->address);
    const char* login = nullptr;
    const char* password = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takesValue = true;
        bool ok = true;
        bool said = false;  // the reason is out already
        if (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0) {
            Help();
            exit(0);
        } else if (strcmp(name, "--once") == 0) {
            options->once = true;
            takesValue = false;
        } else if (strcmp(name, "--split") == 0) {
            options->split = true;
            takesValue = false;
        } else if (strcmp(name, "--close") == 0) {
            options->closeSilently = true;
            takesValue = false;
        } else if (strcmp(name, "--silent") == 0) {
            options->silent = true;
            takesValue = false;
        } else if (strcmp(name, "--status404") == 0) {
            options->status404 = true;
            takesValue = false;
        } else if (strcmp(name, "--megabyte") == 0) {
            options->megabyte = true;
            takesValue = false;
        } else if (strcmp(name, "--no-read") == 0) {
            options->noRead = true;
            takesValue = false;
        } else if (value == nullptr) {
            ok = false;
        } else if (strcmp(name, "--listen") == 0) {
            ok = ParseListen(value, options, &said);
        } else if (strcmp(name, "--login") == 0) {
            login = value;
        } else if (strcmp(name, "--password") == 0) {
            password = value;
        } else if (strcmp(name, "--user") == 0) {
            const char* colon = strchr(value, ':');
            ok = colon != nullptr && colon != value;
            if (ok) options->users.push_back({std::string(value, static_cast<size_t>(colon - value)), colon + 1});
        } else if (strcmp(name, "--users") == 0) {
            ok = ReadUsers(value, options);
        } else if (strcmp(name, "--csv") == 0) {
            options->csv = value;
        } else if (strcmp(name, "--record") == 0) {
            options->record = value;
        } else if (strcmp(name, "--late") == 0) {
            char* end = nullptr;
            options->lateMs = strtol(value, &end, 10);
            ok = end != value && *end == 0 && options->lateMs >= 0;
        } else if (strcmp(name, "--reset-after") == 0) {
            char* end = nullptr;
            options->resetAfter = strtol(value, &end, 10);
            ok = end != value && *end == 0 && options->resetAfter >= 0;
        } else if (strcmp(name, "--trickle") == 0) {
            char* end = nullptr;
            options->trickleMs = strtol(value, &end, 10);
            ok = end != value && *end == 0 && options->trickleMs > 0;
        } else {
            ok = false;
        }
        if (!ok) {
            if (!said) fprintf(stderr, "vestrel_test_server: bad option %s\n", name);
            return false;
        }
        if (takesValue) ++i;
    }
    if ((login == nullptr) != (password == nullptr)) {
        fprintf(stderr, "vestrel_test_server: --login and --password go together\n");
        return false;
    }
    if (login != nullptr) options->users.push_back({login, password});
    return true;
}

// ---- Connection ------------------------------------------------------------

// Waits for `events` until the deadline; false on time-out, error or stop.
bool WaitFor(int fd, short events, uint64_t deadline) {
    while (!stopRequested) {
        uint64_t now = NowMs();
        if (now >= deadline) return false;
        pollfd entry = {fd, events, 0};
        int ready = Wait(&entry, 1, deadline - now);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
    return false;
}

// Sends everything, or gives up when the client takes nothing for a while.
bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        if (!WaitFor(fd, POLLOUT, NowMs() + kRequestWaitMs)) return false;
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return true;
}

void PauseMs(long milliseconds) {
    uint64_t deadline = NowMs() + static_cast<uint64_t>(milliseconds);
    while (!stopRequested) {
        uint64_t now = NowMs();
        if (now >= deadline) return;
        Wait(nullptr, 0, deadline - now);
    }
}

// The end of the header: the first empty line, with LF or CR LF line ends.
// Gives the offset of the body, or 0 while the header is incomplete.
size_t HeaderEnd(const std::string& data) {
    size_t lineStart = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] != '\n') continue;
        size_t length = i - lineStart;
        if (length == 0 || (length == 1 && data[lineStart] == '\r')) return i + 1;
        lineStart = i + 1;
    }
    return 0;
}

struct Request {
    std::string raw;  // every byte read, as it came
    std::string method;
    std::string target;
    std::string body;
    bool complete = false;  // header and Content-Length bytes of body arrived
    bool hasLength = false;
};

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string Trim(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

// Reads the request line, the header lines and Content-Length bytes of body.
Request ReadRequest(int fd) {
    Request request;
    std::string data;
    size_t bodyStart = 0;
    size_t bodyLength = 0;
    uint64_t deadline = NowMs() + kRequestWaitMs;
    for (;;) {
        if (bodyStart == 0) {
            bodyStart = HeaderEnd(data);
            if (bodyStart != 0) {
                size_t lineEnd = data.find('\n');
                std::string requestLine = Trim(data.substr(0, lineEnd));
                size_t space = requestLine.find(' ');
                size_t lastSpace = requestLine.rfind(' ');
                if (space != std::string::npos && lastSpace > space) {
                    request.method = requestLine.substr(0, space);
                    request.target = Trim(requestLine.substr(space + 1, lastSpace - space - 1));
                }
                size_t position = lineEnd + 1;
                while (position < bodyStart) {
                    size_t end = data.find('\n', position);
                    std::string header = data.substr(position, end - position);
                    size_t colon = header.find(':');
                    if (colon != std::string::npos && Lower(Trim(header.substr(0, colon))) == "content-length") {
                        std::string value = Trim(header.substr(colon + 1));
                        char* stop = nullptr;
                        unsigned long length = strtoul(value.c_str(), &stop, 10);
                        if (!value.empty() && *stop == 0 && value[0] != '-' && length <= kMostBodyBytes) {
                            request.hasLength = true;
                            bodyLength = length;
                        }
                    }
                    position = end + 1;
                }
            } else if (data.size() > kMostHeaderBytes) {
                return request;
            }
        }
        if (bodyStart != 0 && data.size() >= bodyStart + bodyLength) {
            request.raw = data;
            request.body = data.substr(bodyStart, bodyLength);
            request.complete = true;
            return request;
        }
        if (!WaitFor(fd, POLLIN, deadline)) return request;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            request.raw = data;
            return request;
        }
        data.append(chunk, static_cast<size_t>(n));
    }
}

// ---- The report ----------------------------------------------------------

// A decimal number: optional sign, digits with an optional point, an
// optional exponent.
bool IsNumber(const std::string& text) {
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        size_t exponent = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == text.size();
}

struct Report {
    std::string version, login, password, latitude, longitude, speed;
    bool has[6] = {false, false, false, false, false, false};
};

// Gives the result code for a body.
char Judge(const Options& options, const std::string& body, Report* report) {
    static const char* const kNames[6] = {"v", "l", "p", "lat", "lon", "s"};
    std::string* values[6] = {&report->version,  &report->login,     &report->password,
                              &report->latitude, &report->longitude, &report->speed};
    bool wellFormed = true;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        start = end + 1;
        if (pair.empty()) continue;
        size_t equals = pair.find('=');
        std::string name;
        std::string value;
        if (equals == std::string::npos || !FormDecode(pair.data(), equals, &name) ||
            !FormDecode(pair.data() + equals + 1, pair.size() - equals - 1, &value)) {
            wellFormed = false;
            continue;
        }
        for (int f = 0; f < 6; ++f) {
            if (name != kNames[f]) continue;
            if (report->has[f]) wellFormed = false;  // a field twice is ambiguous
            report->has[f] = true;
            *values[f] = value;
        }
    }
    for (bool present : report->has) wellFormed = wellFormed && present;
    if (!wellFormed || report->version != "1.1" || !IsNumber(report->latitude) ||
        !IsNumber(report->longitude) || !IsNumber(report->speed)) {
        return kReplyBadQuery;
    }
    for (const User& user : options.users) {
        if (user.login == report->login) return user.password == report->password ? kReplyStored : kReplyWrongPassword;
    }
    return kReplyUnknownLogin;
}

std::string UtcNow() {
    time_t now = time(nullptr);
    tm utc;
    gmtime_r(&now, &utc);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Printable for one line of output: control bytes become '?'.
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return out;
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

void Store(const Options& options, const std::string& when, const Report& report) {
    if (options.csv == nullptr) return;
    struct stat existing;
    bool isNew = stat(options.csv, &existing) != 0 || existing.st_size == 0;
    FILE* file = fopen(options.csv, "a");
    if (file == nullptr) {
        fprintf(stderr, "vestrel_test_server: cannot append to %s: %s\n", options.csv, strerror(errno));
        return;
    }
    if (isNew) fputs("time,login,lat,lon,speed\n", file);
    fprintf(file, "%s,%s,%s,%s,%s\n", when.c_str(), CsvField(report.login).c_str(), report.latitude.c_str(),
            report.longitude.c_str(), report.speed.c_str());
    fclose(file);
}

bool IsReportTarget(const std::string& target) {
    std::string path = target;
    // The absolute form "http://host[:port]/path" as well as "/path".
    if (Lower(path.substr(0, 7)) == "http://") {
        size_t slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    return path == kReportPath;
}

// Lets the client read the answer before the connection goes: no reset
// from unread bytes, the close seen as the end.
void CloseGently(int fd) {
    shutdown(fd, SHUT_WR);
    uint64_t deadline = NowMs() + 1000;
    char discard[1024];
    while (WaitFor(fd, POLLIN, deadline)) {
        ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    close(fd);
}

void Record(const Options& options, const std::string& raw) {
    if (options.record == nullptr) return;
    FILE* file = fopen(options.record, "ab");
    if (file == nullptr) return;
    fwrite(raw.data(), 1, raw.size(), file);
    fclose(file);
}

// Ends the connection with a reset rather than the orderly close: a server
// that fails mid-answer.
void Reset(int fd) {
    linger abort = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// Holds the connection, reading nothing, until the client closes it.
void HoldUnread(int fd) {
    while (!stopRequested) {
        pollfd entry = {fd, POLLRDHUP, 0};
        int ready = Wait(&entry, 1, 60000);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    close(fd);
}

void Serve(const Options& options, int fd) {
    if (options.noRead) {
        HoldUnread(fd);
        return;
    }
    Request request = ReadRequest(fd);
    Record(options, request.raw);
    if (!request.complete) {
        close(fd);
        return;
    }
    std::string status = "200 OK";
    char code = 0;
    Report report;
    if (request.method != "POST") {
        status = "405 Method Not Allowed";
    } else if (!IsReportTarget(request.target)) {
        status = "404 Not Found";
    } else {
        code = request.hasLength ? Judge(options, request.body, &report) : kReplyBadQuery;
        std::string when = UtcNow();
        printf("%s login=%s lat=%s lon=%s speed=%s result=%c\n", when.c_str(), Printable(report.login).c_str(),
               Printable(report.latitude).c_str(), Printable(report.longitude).c_str(),
               Printable(report.speed).c_str(), code);
        fflush(stdout);
        if (code == kReplyStored) Store(options, when, report);
    }

    if (options.closeSilently) {
        close(fd);
        return;
    }
    if (options.silent) {
        // Never answers; holds the connection until the client gives up.
        char discard[1024];
        for (;;) {
            if (!WaitFor(fd, POLLIN, UINT64_MAX)) break;
            ssize_t n = recv(fd, discard, sizeof discard, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
        close(fd);
        return;
    }
    if (options.status404) status = "404 Not Found";
    PauseMs(options.lateMs);
    std::string header = "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\n\r\n";
    std::string body = code != 0 ? std::string(1, code) : status;
    std::string answer = header + body;
    if (options.resetAfter >= 0) {
        // Out of the door at once, and a pause before the reset, so the
        // client has the bytes before the connection fails.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (SendAll(fd, answer.substr(0, static_cast<size_t>(options.resetAfter)))) PauseMs(kSplitPauseMs);
        Reset(fd);
        return;
    }
    if (options.trickleMs > 0) {
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (size_t i = 0; i < answer.size() && !stopRequested; ++i) {
            if (!SendAll(fd, answer.substr(i, 1))) break;
            PauseMs(options.trickleMs);
        }
        CloseGently(fd);
        return;
    }
    if (options.megabyte) answer += std::string(1024 * 1024, 'x');
    if (options.split) {
        if (SendAll(fd, header)) {
            PauseMs(kSplitPauseMs);
            SendAll(fd, body);
        }
    } else {
        SendAll(fd, answer);
    }
    CloseGently(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        return 2;
    }
    const int stops[] = {SIGTERM, SIGINT, 0};
    InstallStopSignals(stops);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr = options.address;
    address.sin_port = htons(options.port);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0) {
        fprintf(stderr, "vestrel_test_server: cannot listen on port %u: %s\n", options.port, strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, host, sizeof host);
    printf("vestrel_test_server: listening on %s:%u\n", host, ntohs(address.sin_port));
    fflush(stdout);

    while (!stopRequested) {
        pollfd entry = {listener, POLLIN, 0};
        if (Wait(&entry, 1, 60000) <= 0) continue;
        // Accepted sockets block; only the listener does not.
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            fprintf(stderr, "vestrel_test_server: accept: %s\n", strerror(errno));
            PauseMs(100);
            continue;
        }
        Serve(options, client);
        if (options.once) break;
    }
    close(listener);
    return 0;
}
