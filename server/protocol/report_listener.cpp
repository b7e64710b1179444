#include "server/protocol/report_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "server/accounts/accounts.h"
#include "server/accounts/login_pool.h"
#include "server/metrics/metrics.h"
#include "server/net/deadline_list.h"
#include "server/net/epoll_ops.h"
#include "server/protocol/report_request.h"
#include "text/clock.h"
#include "text/iso_time.h"
#include "text/listen_address.h"

namespace {

// A reply leaves in one write; once it is out, what the peer still sends is
// read and dropped for a short while, so closing never resets the
// connection before the peer has read the reply.
const int64_t kLingerMs = 2000;
const size_t kReadChunk = 2048;
// Not a reply code: the peer closed before its login was checked.
const char kGone = 'g';
const size_t kReadLimit = kReportHeaderLimit + kReportBodyLimit;
// Every report reply begins with it (ReportReply).
const char kProbeByte = 'H';

enum ConnectionState { kReading, kWorking, kWriting, kLingering };

struct EventLoop;

struct Connection {
    int fd = -1;
    EventLoop* loop = nullptr;
    ConnectionState state = kReading;
    std::string in;
    std::string out;
    size_t sent = 0;
    int64_t deadlineMs = 0;  // monotonic
    Connection* prev = nullptr;
    Connection* next = nullptr;
    DeadlineList<Connection>* list = nullptr;  // the one it is in, if any
    int registered = 0;
    char address[INET6_ADDRSTRLEN] = {0};
    Report report;
    int isReport = 0;   // the reply carries a result code, and is logged
    char code = kReplyStoreFailed;
    int64_t receivedMs = 0;
    // The reply's first byte went out early: its peer shut its side while
    // the login was being checked, and only a write tells whether it still
    // reads (a peer that has closed answers with a reset).
    int probed = 0;
    // The request came whole by its Content-Length and nothing after it:
    // unless more has come by the time of the reply, the connection is
    // closed at once instead of lingering.
    int exact = 0;
};

void Append(DeadlineList<Connection>* list, Connection* c) { DeadlineAppend(list, c); }

void Remove(DeadlineList<Connection>* list, Connection* c) {
    if (c->list == list) DeadlineRemove(c);
}

struct Listener;

struct EventLoop {
    Listener* listener = nullptr;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    DeadlineList<Connection> reading;  // waiting for the whole request
    DeadlineList<Connection> closing;  // reply being written, or lingering after it
    int working = 0;       // handed to the login pool or the commit queue
    int acceptsClosed = 0;
    int64_t acceptsPausedUntilMs = 0;  // out of descriptors: try again then
    std::mutex mutex;
    std::vector<Connection*> answered;  // work done elsewhere, to be replied to here
};

struct Listener {
    Store* store = nullptr;
    CommitQueue* queue = nullptr;
    ReportListenerOptions options;
    int listenFd = -1;
    int port = 0;
    std::atomic<int> stopping{0};
    std::vector<EventLoop*> loops;
    LoginPool* logins = nullptr;
    std::mutex logMutex;
};

}  // namespace

struct ReportListener {
    Listener listener;
};

namespace {

void Wake(EventLoop* loop) { WakeLoop(loop->wakeFd); }

// Work done on another thread comes back to the connection's event thread.
// Only the answer that finds the list empty wakes the loop: the loop takes
// its wake-up before it takes the list, so what is added meanwhile is taken
// with it or wakes it again, and a group commit of many reports costs each
// loop one wake-up instead of one per report.
void Answer(Connection* c, char code) {
    c->code = code;
    EventLoop* loop = c->loop;
    int first = 0;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        first = loop->answered.empty();
        loop->answered.push_back(c);
    }
    if (first) Wake(loop);
}

void CommitDoneCallback(void* context, int stored) {
    Answer(static_cast<Connection*>(context), stored ? kReplyStored : kReplyStoreFailed);
}

Position MakePosition(const Connection* c) {
    Position position;
    position.login = c->report.login;
    position.receivedMs = c->receivedMs;
    position.latitude = c->report.latitude;
    position.longitude = c->report.longitude;
    position.speed = c->report.speed;
    position.address = c->address;
    return position;
}

// After the login: store the position, or answer the login's code.
void LoginDoneCallback(void* context, LoginResult result, const Account& account) {
    Connection* c = static_cast<Connection*>(context);
    if (result == kLoginNotChecked) {
        Answer(c, kGone);
        return;
    }
    if (result != kLoginOk) {
        Answer(c, static_cast<char>('0' + static_cast<int>(result)));
        return;
    }
    Position position = MakePosition(c);
    ApplyHemisphere(account, &position);
    SubmitPosition(c->loop->listener->queue, position, CommitDoneCallback, c);
}

void FreeConnection(Connection* c) {
    EventLoop* loop = c->loop;
    Remove(&loop->reading, c);
    Remove(&loop->closing, c);
    if (c->fd >= 0) close(c->fd);  // also leaves the epoll set
    AddOpenConnections(kMetricReportListener, -1);
    // The request held the password, encoded.
    if (!c->in.empty()) sodium_memzero(&c->in[0], c->in.size());
    delete c;
}

// Control characters, the space, the backslash and bytes above 0x7E of a
// login are written as \xHH, so one line is one report.
void AppendEscaped(std::string* line, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    if (text.empty()) {
        line->push_back('-');
        return;
    }
    for (unsigned char ch : text) {
        if (ch <= 0x20 || ch >= 0x7F || ch == '\\' || ch == '"') {
            line->append("\\x");
            line->push_back(kHex[ch >> 4]);
            line->push_back(kHex[ch & 15]);
        } else {
            line->push_back(static_cast<char>(ch));
        }
    }
}

// Stamped with the time of receipt, the time the position is stored with,
// not the time of the reply (a first report's hash comes between).
void AppendLogLine(std::string* line, Connection* c) {
    char stamp[kIsoTimeLength];
    line->append(stamp, WriteIsoTime(c->receivedMs, stamp));
    line->push_back(' ');
    line->append(c->address);
    line->push_back(' ');
    AppendEscaped(line, c->report.login);
    line->push_back(' ');
    if (c->code == kGone) line->append("gone");
    else line->push_back(c->code);
    line->push_back('\n');
}

void WriteLog(Listener* listener, const std::string& text) {
    std::lock_guard<std::mutex> lock(listener->logMutex);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t w = write(listener->options.logFd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
}

void LogReport(Listener* listener, Connection* c) {
    if (listener->options.logFd < 0) return;
    std::string line;
    AppendLogLine(&line, c);
    WriteLog(listener, line);
}

int Register(EventLoop* loop, Connection* c, uint32_t events) {
    return EpollWatch(loop->epollFd, c->fd, c, events, &c->registered);
}

void Unregister(EventLoop* loop, Connection* c) { EpollUnwatch(loop->epollFd, c->fd, &c->registered); }

void StartLinger(EventLoop* loop, Connection* c);

// After the reply: a peer that has sent its request exactly and nothing
// since will send nothing more, so closing now resets nothing (a reset comes
// only from bytes left unread) and costs no wait for its close. One that has
// sent more, or may still, is read and dropped for a while first.
void CloseAfterReply(EventLoop* loop, Connection* c) {
    if (c->exact && !c->probed) {
        char extra;
        ssize_t n = recv(c->fd, &extra, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            FreeConnection(c);
            return;
        }
    }
    StartLinger(loop, c);
}

void StartLinger(EventLoop* loop, Connection* c) {
    shutdown(c->fd, SHUT_WR);
    c->state = kLingering;
    c->deadlineMs = MonotonicMs() + kLingerMs;
    Remove(&loop->closing, c);
    Append(&loop->closing, c);
    if (!Register(loop, c, EPOLLIN | EPOLLRDHUP)) FreeConnection(c);
}

// Writes what is left of the reply; the whole of it goes out in the first
// send on a fresh connection, since it is far smaller than a segment.
void WriteReply(EventLoop* loop, Connection* c) {
    while (c->sent < c->out.size()) {
        ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
        if (n > 0) {
            c->sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c->state != kWriting) {
                c->state = kWriting;
                c->deadlineMs = MonotonicMs() + loop->listener->options.requestTimeoutMs;
                Append(&loop->closing, c);
            }
            if (!Register(loop, c, EPOLLOUT | EPOLLRDHUP)) FreeConnection(c);
            return;
        }
        FreeConnection(c);  // the peer is gone; nothing more to do for it
        return;
    }
    CloseAfterReply(loop, c);
}

// Sends a reply whose log line, if it has one, is written already.
void SendReply(EventLoop* loop, Connection* c, const std::string& reply) {
    if (c->isReport) CountReportReply(c->code);
    c->out = reply;
    c->sent = c->probed && !reply.empty() && reply[0] == kProbeByte ? 1 : 0;
    WriteReply(loop, c);
}

void Reply(EventLoop* loop, Connection* c, const std::string& reply) {
    if (c->isReport) LogReport(loop->listener, c);
    SendReply(loop, c, reply);
}

// A whole request is in: answer what can be answered here, hand the rest on.
void HandleRequest(EventLoop* loop, Connection* c, const RequestFrame& frame) {
    Remove(&loop->reading, c);
    c->receivedMs = WallClockMs();
    switch (frame.state) {
        case kFrameNotFound:
            Reply(loop, c, StatusReply("404 Not Found"));
            return;
        case kFrameBadMethod:
            Reply(loop, c, StatusReply("405 Method Not Allowed"));
            return;
        case kFrameMalformed:
            Reply(loop, c, StatusReply("400 Bad Request"));
            return;
        case kFrameBadReport:
            c->isReport = 1;
            c->code = kReplyBadQuery;
            Reply(loop, c, ReportReply(c->code));
            return;
        default:
            break;
    }
    c->isReport = 1;
    c->exact = c->in.size() == frame.headerLength + frame.bodyLength;
    char code = ReadReportForm(c->in.data() + frame.headerLength, frame.bodyLength, &c->report);
    if (code != 0) {
        sodium_memzero(&c->report.password[0], c->report.password.size());
        c->code = code;
        Reply(loop, c, ReportReply(code));
        return;
    }
    if (loop->listener->options.checkLoginsInline) {
        LoginResult result = kLoginStoreFailed;
        Account account;
        if (CheckLoginWithoutHash(loop->listener->store, c->report.login, c->report.password, c->address,
                                  c->receivedMs, &result, &account)) {
            sodium_memzero(&c->report.password[0], c->report.password.size());
            if (result != kLoginOk) {
                c->code = static_cast<char>('0' + static_cast<int>(result));
                Reply(loop, c, ReportReply(c->code));
                return;
            }
            // Known: it waits only for its commit, with no hash to skip, so
            // it is not watched meanwhile.
            if (c->registered) Unregister(loop, c);
            c->state = kWorking;
            ++loop->working;
            Position position = MakePosition(c);
            ApplyHemisphere(account, &position);
            SubmitPosition(loop->listener->queue, position, CommitDoneCallback, c);
            return;
        }
    }
    // Nothing more is read from it until the answer is there; only its
    // peer shutting its side is watched for (ProbePeer).
    c->state = kWorking;
    ++loop->working;
    if (!Register(loop, c, EPOLLRDHUP)) Unregister(loop, c);
    LoginRequest* request = new LoginRequest;
    request->login = c->report.login;
    request->password = c->report.password;
    sodium_memzero(&c->report.password[0], c->report.password.size());
    request->address = c->address;
    request->nowMs = c->receivedMs;
    request->peerFd = c->fd;
    SubmitLogin(loop->listener->logins, request, LoginDoneCallback, c);
}

// The peer of a connection being worked on has shut its side: one who has
// closed altogether (a device that gave up) answers the reply's first byte
// with a reset, which the login pool sees before it pays a hash; one who
// only half-closed (nc -N) reads it, and the rest of the reply follows.
void ProbePeer(EventLoop* loop, Connection* c) {
    Unregister(loop, c);
    if (c->probed) return;
    c->probed = 1;
    ssize_t n = send(c->fd, &kProbeByte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;  // a failure shows in the socket's state, which the pool reads
}

// Appends to a request that may hold a password: when the string has to
// grow, the copy it leaves behind is wiped, not just freed.
void AppendWiping(std::string* in, const char* data, size_t n) {
    if (in->size() + n > in->capacity()) {
        std::string grown;
        grown.reserve(std::max(in->size() + n, 2 * in->capacity()));
        grown.append(*in);
        if (!in->empty()) sodium_memzero(&(*in)[0], in->size());
        in->swap(grown);
    }
    in->append(data, n);
}

// Reads what has come; 1 when the request is not whole yet and more is to
// be waited for, 0 when the connection has been dealt with (answered,
// handed on, or freed).
int ReadRequest(EventLoop* loop, Connection* c) {
    char chunk[kReadChunk];
    for (;;) {
        size_t room = kReadLimit - std::min(kReadLimit, c->in.size());
        if (room == 0) break;
        ssize_t n = recv(c->fd, chunk, std::min(room, sizeof chunk), 0);
        if (n > 0) {
            AppendWiping(&c->in, chunk, static_cast<size_t>(n));
            sodium_memzero(chunk, static_cast<size_t>(n));
            RequestFrame frame = FrameRequest(c->in.data(), c->in.size());
            if (frame.state != kFrameIncomplete) {
                HandleRequest(loop, c, frame);
                return 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
        FreeConnection(c);  // closed before the request was whole: nothing owed
        return 0;
    }
    // The limit is reached without a whole request.
    HandleRequest(loop, c, RequestFrame{kFrameMalformed, 0, 0});
    return 0;
}

void Drain(Connection* c) {
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        FreeConnection(c);
        return;
    }
}

void AcceptAll(EventLoop* loop) {
    Listener* listener = loop->listener;
    for (;;) {
        sockaddr_storage peer;
        int fd = AcceptConnection(loop->epollFd, listener->listenFd, &peer, &loop->acceptsPausedUntilMs);
        if (fd < 0) return;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection* c = new Connection;
        AddOpenConnections(kMetricReportListener, 1);
        c->fd = fd;
        c->loop = loop;
        c->in.reserve(512);
        FormatPeerAddress(peer, c->address);
        c->deadlineMs = MonotonicMs() + listener->options.requestTimeoutMs;
        Append(&loop->reading, c);
        // A device sends its request as soon as it is connected, so under
        // load it is mostly there by now: read it before watching the
        // connection, which then is watched only if it has to wait.
        if (ReadRequest(loop, c) && !Register(loop, c, EPOLLIN | EPOLLRDHUP)) FreeConnection(c);
    }
}

void TakeAnswers(EventLoop* loop) {
    TakeWakeUp(loop->wakeFd);
    std::vector<Connection*> answered;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        answered.swap(loop->answered);
    }
    // The batch's log lines in one write, before any of its replies.
    if (loop->listener->options.logFd >= 0 && !answered.empty()) {
        std::string lines;
        lines.reserve(answered.size() * 64);
        for (Connection* c : answered) AppendLogLine(&lines, c);
        WriteLog(loop->listener, lines);
    }
    for (Connection* c : answered) {
        --loop->working;
        if (c->code == kGone) {
            FreeConnection(c);
            continue;
        }
        SendReply(loop, c, ReportReply(c->code));
    }
}

void ExpireDue(EventLoop* loop, int64_t now) {
    while (loop->reading.head != nullptr && loop->reading.head->deadlineMs <= now) {
        FreeConnection(loop->reading.head);  // never came whole in time: dropped
    }
    while (loop->closing.head != nullptr && loop->closing.head->deadlineMs <= now) {
        FreeConnection(loop->closing.head);
    }
}

int NextTimeout(EventLoop* loop, int64_t now) {
    int64_t next = loop->acceptsPausedUntilMs > 0 ? loop->acceptsPausedUntilMs : -1;
    if (loop->reading.head != nullptr && (next < 0 || loop->reading.head->deadlineMs < next)) {
        next = loop->reading.head->deadlineMs;
    }
    if (loop->closing.head != nullptr && (next < 0 || loop->closing.head->deadlineMs < next)) {
        next = loop->closing.head->deadlineMs;
    }
    if (next < 0) return -1;
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(next - now, 60000)) + 1);
}

// The tag of the listening socket and the wake-up descriptor in events.
char kListenTag;
char kWakeTag;

// Every loop waits on the one listening socket; EPOLLEXCLUSIVE wakes one of
// them per connection rather than all.
int AddListenSocket(EventLoop* loop) {
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.ptr = &kListenTag;
    return epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->listener->listenFd, &event) == 0;
}

void RunLoop(EventLoop* loop) {
    Listener* listener = loop->listener;
    epoll_event events[64];
    for (;;) {
        if (loop->acceptsPausedUntilMs > 0 && MonotonicMs() >= loop->acceptsPausedUntilMs) {
            loop->acceptsPausedUntilMs = 0;
            if (!loop->acceptsClosed) AddListenSocket(loop);
        }
        if (listener->stopping.load() && !loop->acceptsClosed) {
            // What is in the backlog was sent before the stop: it is taken
            // and answered too.
            AcceptAll(loop);
            epoll_ctl(loop->epollFd, EPOLL_CTL_DEL, listener->listenFd, nullptr);
            loop->acceptsClosed = 1;
        }
        // Stopped once nothing taken is left: requests arriving, being worked
        // on, or replies still going out.
        if (loop->acceptsClosed && loop->working == 0 && loop->reading.head == nullptr &&
            loop->closing.head == nullptr) {
            return;
        }
        int n = epoll_wait(loop->epollFd, events, 64, NextTimeout(loop, MonotonicMs()));
        if (n < 0 && errno != EINTR) return;
        int woken = 0;
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &kListenTag) {
                if (!loop->acceptsClosed) AcceptAll(loop);
                continue;
            }
            if (tag == &kWakeTag) {
                woken = 1;
                continue;
            }
            Connection* c = static_cast<Connection*>(tag);
            if (c->state == kReading) {
                ReadRequest(loop, c);
            } else if (c->state == kWriting) {
                if (events[i].events & (EPOLLERR | EPOLLHUP)) FreeConnection(c);
                else WriteReply(loop, c);
            } else if (c->state == kLingering) {
                Drain(c);
            } else if (c->state == kWorking) {
                ProbePeer(loop, c);
            }
        }
        // After the batch: an answer may free a connection being worked on,
        // whose event (its peer shutting its side) can be in the batch too.
        if (woken) TakeAnswers(loop);
        ExpireDue(loop, MonotonicMs());
    }
}

int Fail(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
    return 0;
}

}  // namespace

int OpenListenSocket(const std::string& listen, int* fdOut, int* portOut, std::string* error) {
    std::string host;
    int port = 0;
    if (!SplitListenAddress(listen, &host, &port)) return Fail(error, "not an address and port: " + listen);
    // A name (localhost) is resolved once, here, as for the map page.
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
        return Fail(error, "cannot resolve " + host);
    }
    sockaddr_storage address;
    std::memset(&address, 0, sizeof address);
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    socklen_t addressLength = found->ai_addrlen;
    int family = found->ai_family;
    freeaddrinfo(found);
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(error, std::string("socket: ") + strerror(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), addressLength) != 0) {
        std::string why = strerror(errno);
        close(fd);
        return Fail(error, "cannot listen on " + listen + ": " + why);
    }
    // A deep backlog: a burst of thousands of devices connects at once.
    if (::listen(fd, 65535) != 0) {
        std::string why = strerror(errno);
        close(fd);
        return Fail(error, "cannot listen on " + listen + ": " + why);
    }
    sockaddr_storage bound;
    socklen_t boundLength = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    *portOut = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    *fdOut = fd;
    return 1;
}

namespace {

void CloseLoops(Listener* listener) {
    for (EventLoop* loop : listener->loops) {
        if (loop->epollFd >= 0) close(loop->epollFd);
        if (loop->wakeFd >= 0) close(loop->wakeFd);
        delete loop;
    }
    listener->loops.clear();
}

}  // namespace

ReportListener* StartReportListener(Store* store, CommitQueue* queue, LoginPool* logins,
                                    const ReportListenerOptions& options, std::string* error) {
    ReportListener* result = new ReportListener;
    Listener* listener = &result->listener;
    listener->store = store;
    listener->logins = logins;
    listener->queue = queue;
    listener->options = options;
    if (options.listenFd >= 0) {
        listener->listenFd = options.listenFd;
        sockaddr_storage bound;
        socklen_t boundLength = sizeof bound;
        getsockname(listener->listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
        listener->port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    } else if (!OpenListenSocket(options.listen, &listener->listenFd, &listener->port, error)) {
        delete result;
        return nullptr;
    }
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int eventThreads = options.eventThreads > 0 ? options.eventThreads
                                                : static_cast<int>(std::min(4u, std::max(1u, cores / 4)));

    for (int i = 0; i < eventThreads; ++i) {
        EventLoop* loop = new EventLoop;
        loop->listener = listener;
        listener->loops.push_back(loop);
        loop->epollFd = epoll_create1(EPOLL_CLOEXEC);
        loop->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        int listenAdded = loop->epollFd >= 0 && AddListenSocket(loop);
        epoll_event event;
        std::memset(&event, 0, sizeof event);
        event.events = EPOLLIN;
        event.data.ptr = &kWakeTag;
        int wakeAdded = loop->wakeFd >= 0 && epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, loop->wakeFd, &event) == 0;
        if (!listenAdded || !wakeAdded) {
            Fail(error, std::string("epoll: ") + strerror(errno));
            CloseLoops(listener);
            close(listener->listenFd);
            delete result;
            return nullptr;
        }
    }
    for (EventLoop* loop : listener->loops) loop->thread = std::thread(RunLoop, loop);
    return result;
}

int ReportListenerPort(ReportListener* listener) { return listener->listener.port; }

void StopReportListener(ReportListener* result) {
    if (result == nullptr) return;
    Listener* listener = &result->listener;
    listener->stopping.store(1);
    for (EventLoop* loop : listener->loops) Wake(loop);
    for (EventLoop* loop : listener->loops) loop->thread.join();
    close(listener->listenFd);
    CloseLoops(listener);
    delete result;
}
