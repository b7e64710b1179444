// The page's HTTP/1.1 front: one event thread on epoll carries every
// connection, as the report listener does, so an open page or a slow
// client costs a descriptor and a few hundred bytes, not a thread. A
// request's head and body must come whole within a total deadline from its
// first byte's chance (a byte every few seconds does not keep it alive);
// when the table of connections is full, the oldest one still sending its
// request is dropped to make room, so slow connections from many addresses
// cannot shut a browser out. Handlers that wait on the store run on a few
// worker threads and hand their replies back; streamed replies are
// produced there piece by piece as the socket drains, and live streams get
// their events pushed from here. Nothing here logs a line per client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <thread>

#include "server/accounts/accounts.h"
#include "server/net/deadline_list.h"
#include "server/net/epoll_ops.h"
#include "server/web/web_internal.h"
#include "text/clock.h"

namespace {

const size_t kHeadLimit = 16 * 1024;
const size_t kReadChunk = 16 * 1024;
// A reply the peer stops reading is dropped after this long without
// progress.
const int64_t kWriteIdleMs = 60000;
// After a reply that ends the connection, what the peer still sends is read
// and dropped for a short while, so the close never resets the connection
// before the peer has read the reply.
const int64_t kLingerMs = 2000;
const int64_t kLiveCheckMs = 15000;  // a keep-alive, and the session looked at again
// Events a live stream's peer has not taken yet; past this it is dropped
// (the page reconnects and fetches afresh).
const size_t kLiveBacklogBytes = 1 << 20;

enum ConnectionState { kReading, kWorking, kWriting, kLive, kLingering };
enum JobKind { kJobRequest, kJobProduce, kJobLiveCheck };

struct Connection;

struct Connection {
    int fd = -1;
    WebFront* front = nullptr;
    ConnectionState state = kReading;
    std::string in;
    std::string out;
    size_t sent = 0;
    int64_t deadlineMs = 0;
    Connection* prev = nullptr;
    Connection* next = nullptr;
    DeadlineList<Connection>* list = nullptr;
    int registered = 0;
    std::string peer;
    std::string group;
    int trustedPeer = 0;
    int countedReading = 0;
    int countedLive = 0;

    HttpRequestHead head;
    int haveHead = 0;
    WebRequest request;
    int minorVersion = 1;
    int isHead = 0;
    int closeAfter = 0;
    int chunked = 0;
    int streamDone = 0;
    int64_t fileOffset = 0;

    // A job is out on a worker thread (or the login pool): the event
    // thread leaves the request alone until it is handed back.
    int busy = 0;
    int dead = 0;  // gone while busy: freed when the job comes back
    JobKind job = kJobRequest;
    int jobResult = 0;
    std::string produced;
};

void Append(DeadlineList<Connection>* list, Connection* c) { DeadlineAppend(list, c); }

void Remove(Connection* c) { DeadlineRemove(c); }

}  // namespace

struct WebFront {
    WebServer* web = nullptr;
    int listenFd = -1;
    int epollFd = -1;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<int> stopping{0};
    std::atomic<int> news{0};
    int acceptsClosed = 0;
    int64_t acceptsPausedUntilMs = 0;

    // Event thread only.
    DeadlineList<Connection> reading;    // sending their request, or idle between requests
    DeadlineList<Connection> writing;    // a reply going out
    DeadlineList<Connection> lingering;  // closing
    DeadlineList<Connection> live;       // live streams, by their next keep-alive
    int connections = 0;     // counted in the table
    int busy = 0;
    std::map<std::string, int> readingByGroup;
    std::map<std::string, int> liveBySession;
    // Retired this turn of the loop; freed at its end, so a record is never
    // freed while a caller up the stack still holds it.
    std::vector<Connection*> retired;

    // Shared with the workers.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Connection*> jobs;
    int workersStopping = 0;
    std::vector<std::thread> workers;
    std::vector<Connection*> handedBack;
};

namespace {

void Wake(WebFront* front) { WakeLoop(front->wakeFd); }

// Both signal under the lock: once the job is taken the front may stop and
// be freed, and a thread from outside (the login pool) must be done with it
// by then.
void Post(WebFront* front, Connection* c) {
    std::lock_guard<std::mutex> lock(front->mutex);
    front->jobs.push_back(c);
    front->wake.notify_one();
}

void HandBack(Connection* c) {
    WebFront* front = c->front;
    std::lock_guard<std::mutex> lock(front->mutex);
    front->handedBack.push_back(c);
    Wake(front);
}

void Worker(WebFront* front) {
    for (;;) {
        Connection* c;
        {
            std::unique_lock<std::mutex> lock(front->mutex);
            front->wake.wait(lock, [front] { return front->workersStopping || !front->jobs.empty(); });
            if (front->jobs.empty()) return;
            c = front->jobs.front();
            front->jobs.pop_front();
        }
        if (c->job == kJobRequest) {
            int (*work)(WebRequest*) = c->request.work;
            c->request.work = nullptr;
            // 0: finished elsewhere, which calls ResumeRequest; the request
            // is not ours to touch any more.
            if (work(&c->request)) HandBack(c);
        } else if (c->job == kJobProduce) {
            c->jobResult = c->request.reply.produce(c->request.reply.stream, &c->produced);
            HandBack(c);
        } else {
            c->jobResult = SessionStillValid(front->web, c->request.reply.liveSession);
            HandBack(c);
        }
    }
}

int Register(WebFront* front, Connection* c, uint32_t events) {
    return EpollWatch(front->epollFd, c->fd, c, events, &c->registered);
}

void Unregister(WebFront* front, Connection* c) { EpollUnwatch(front->epollFd, c->fd, &c->registered); }

void EnterReading(WebFront* front, Connection* c) {
    c->state = kReading;
    c->deadlineMs = MonotonicMs() + front->web->options.requestTimeoutMs;
    Remove(c);
    Append(&front->reading, c);
    if (!c->trustedPeer && !c->countedReading) {
        ++front->readingByGroup[c->group];
        c->countedReading = 1;
    }
}

void LeaveReading(WebFront* front, Connection* c) {
    Remove(c);
    if (c->countedReading) {
        auto found = front->readingByGroup.find(c->group);
        if (found != front->readingByGroup.end() && --found->second <= 0) front->readingByGroup.erase(found);
        c->countedReading = 0;
    }
}

void LeaveLive(WebFront* front, Connection* c) {
    if (!c->countedLive) return;
    auto found = front->liveBySession.find(c->request.reply.liveSession.tokenDigest);
    if (found != front->liveBySession.end() && --found->second <= 0) front->liveBySession.erase(found);
    c->countedLive = 0;
}

void ReleaseReply(WebReply* reply) {
    if (reply->fileFd >= 0) close(reply->fileFd);
    reply->fileFd = -1;
    if (reply->release != nullptr) reply->release(reply->stream);
    reply->stream = nullptr;
    reply->release = nullptr;
    reply->produce = nullptr;
}

void Delete(Connection* c) {
    ReleaseReply(&c->request.reply);
    if (c->fd >= 0) close(c->fd);
    // What was read may hold a password.
    if (!c->in.empty()) sodium_memzero(&c->in[0], c->in.size());
    if (!c->request.body.empty()) sodium_memzero(&c->request.body[0], c->request.body.size());
    delete c;
}

// Out of the table at once: its slot, its counts and its descriptor are
// free; the record itself waits for a job still out.
void Retire(Connection* c) {
    WebFront* front = c->front;
    if (c->dead) return;
    LeaveReading(front, c);
    LeaveLive(front, c);
    Remove(c);
    Unregister(front, c);
    --front->connections;
    c->dead = 1;
    if (c->busy) {
        // A request's job may still use its descriptor (the login pool
        // looks at it); other jobs do not.
        if (c->fd >= 0 && c->state != kWorking) {
            close(c->fd);
            c->fd = -1;
        }
        return;  // freed when the job comes back
    }
    front->retired.push_back(c);
}

void FreeRetired(WebFront* front) {
    for (Connection* c : front->retired) Delete(c);
    front->retired.clear();
}

void StartLinger(WebFront* front, Connection* c) {
    shutdown(c->fd, SHUT_WR);
    ReleaseReply(&c->request.reply);
    c->state = kLingering;
    c->deadlineMs = MonotonicMs() + kLingerMs;
    Remove(c);
    Append(&front->lingering, c);
    if (!Register(front, c, EPOLLIN | EPOLLRDHUP)) Retire(c);
}

void TryRequest(WebFront* front, Connection* c);

void ChunkInto(std::string* out, const std::string& text) {
    char size[24];
    snprintf(size, sizeof size, "%zx\r\n", text.size());
    out->append(size);
    out->append(text);
    out->append("\r\n");
}

void NextRequest(WebFront* front, Connection* c) {
    ReleaseReply(&c->request.reply);
    c->request = WebRequest();
    c->haveHead = 0;
    c->out.clear();
    c->sent = 0;
    c->chunked = c->streamDone = 0;
    c->fileOffset = 0;
    EnterReading(front, c);
    if (!Register(front, c, EPOLLIN | EPOLLRDHUP)) {
        Retire(c);
        return;
    }
    if (!c->in.empty()) TryRequest(front, c);  // pipelined
}

void Progress(WebFront* front, Connection* c) {
    if (c->state != kWriting) return;
    c->deadlineMs = MonotonicMs() + kWriteIdleMs;
    Remove(c);
    Append(&front->writing, c);
}

// Sends what is pending; then the file, the next piece of a stream, or the
// next request.
void Write(WebFront* front, Connection* c) {
    WebReply* reply = &c->request.reply;
    for (;;) {
        while (c->sent < c->out.size()) {
            ssize_t n = send(c->fd, c->out.data() + c->sent, c->out.size() - c->sent, MSG_NOSIGNAL);
            if (n > 0) {
                c->sent += static_cast<size_t>(n);
                Progress(front, c);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                uint32_t events = c->state == kLive ? EPOLLIN | EPOLLOUT | EPOLLRDHUP : EPOLLOUT;
                if (!Register(front, c, events)) Retire(c);
                return;
            }
            Retire(c);  // the peer is gone
            return;
        }
        c->out.clear();
        c->sent = 0;
        if (reply->fileFd >= 0 && c->fileOffset < reply->fileSize) {
            off_t offset = static_cast<off_t>(c->fileOffset);
            ssize_t n = sendfile(c->fd, reply->fileFd, &offset, static_cast<size_t>(reply->fileSize - c->fileOffset));
            if (n > 0) {
                c->fileOffset = offset;
                Progress(front, c);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!Register(front, c, EPOLLOUT)) Retire(c);
                return;
            }
            Retire(c);  // the file shrank or the peer is gone: the reply cannot be whole
            return;
        }
        if (reply->produce != nullptr && !c->streamDone) {
            Unregister(front, c);
            Remove(c);
            c->busy = 1;
            ++front->busy;
            c->job = kJobProduce;
            c->produced.clear();
            Post(front, c);
            return;
        }
        if (c->state == kLive) {
            if (!Register(front, c, EPOLLIN | EPOLLRDHUP)) Retire(c);
            return;
        }
        if (c->closeAfter || front->stopping.load()) {
            StartLinger(front, c);
        } else {
            NextRequest(front, c);
        }
        return;
    }
}

void StartLive(WebFront* front, Connection* c) {
    c->state = kLive;
    c->deadlineMs = MonotonicMs() + kLiveCheckMs;
    Remove(c);
    Append(&front->live, c);
    ++front->liveBySession[c->request.reply.liveSession.tokenDigest];
    c->countedLive = 1;
}

// The reply is made: its head and what can go at once.
void SendReply(WebFront* front, Connection* c) {
    WebRequest* request = &c->request;
    WebReply* reply = &request->reply;
    if (reply->status == 0) ReplyError(request, 500, "no reply");
    if (reply->live) {
        auto found = front->liveBySession.find(reply->liveSession.tokenDigest);
        if (found != front->liveBySession.end() && found->second >= kLiveStreamsPerSession) {
            *reply = WebReply();
            ReplyError(request, 429, "too many live streams for this session; close another page first");
        }
    }
    const char* framing = "";
    std::string length;
    std::string body;
    if (reply->live || reply->produce != nullptr) {
        if (c->minorVersion == 1) {
            framing = "Transfer-Encoding: chunked\r\n";
            c->chunked = 1;
        } else {
            c->closeAfter = 1;  // the end of the stream is the end of the connection
        }
    } else {
        int64_t size = reply->fileFd >= 0 ? reply->fileSize : static_cast<int64_t>(reply->body.size());
        length = "Content-Length: " + std::to_string(size) + "\r\n";
        framing = length.c_str();
    }
    if (front->stopping.load()) c->closeAfter = 1;
    c->out = ReplyHead(front->web, c->minorVersion, *reply, framing, c->closeAfter);
    c->sent = 0;
    if (c->isHead) {
        ReleaseReply(reply);
        reply->live = 0;
        c->streamDone = 1;
    } else if (reply->live) {
        if (c->chunked) ChunkInto(&c->out, kLiveStreamStart);
        else c->out += kLiveStreamStart;
        StartLive(front, c);
    } else {
        c->out += reply->body;
    }
    if (c->state != kLive) {
        c->state = kWriting;
        Progress(front, c);
    }
    Write(front, c);
}

// A reply of the front's own (a request it could not read): the connection
// ends after it.
void Refuse(WebFront* front, Connection* c, int status, const char* message) {
    LeaveReading(front, c);
    ReleaseReply(&c->request.reply);
    c->request.reply = WebReply();
    c->request.reply.status = status;
    c->request.reply.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    c->request.reply.body = ErrorJson(message);
    c->closeAfter = 1;
    c->isHead = 0;
    // Nothing more is read: drop what was.
    sodium_memzero(&c->in[0], c->in.size());
    c->in.clear();
    SendReply(front, c);
}

void StartRequest(WebFront* front, Connection* c) {
    LeaveReading(front, c);
    HttpRequestHead& head = c->head;
    WebRequest* request = &c->request;
    size_t used = head.headLength + static_cast<size_t>(head.contentLength);
    request->web = front->web;
    request->connection = c;
    request->method = head.method;
    request->path = head.path;
    request->query = head.query;
    request->headers.swap(head.headers);
    request->body.assign(c->in, head.headLength, static_cast<size_t>(head.contentLength));
    // The rest is the next request, if any; the used part is wiped first.
    std::string rest = c->in.substr(used);
    sodium_memzero(&c->in[0], c->in.size());
    c->in.swap(rest);
    request->peer = c->peer;
    request->client = c->trustedPeer ? ClientAddress(front->web->trustedProxies, c->peer,
                                                     HeaderValue(request->headers, "x-forwarded-for"))
                                     : c->peer;
    request->peerFd = c->fd;
    c->minorVersion = head.minorVersion;
    c->closeAfter = !head.keepAlive;
    c->isHead = request->method == "HEAD";
    RouteRequest(request);
    if (request->work != nullptr) {
        Unregister(front, c);
        c->state = kWorking;
        c->busy = 1;
        ++front->busy;
        c->job = kJobRequest;
        Post(front, c);
        return;
    }
    SendReply(front, c);
}

void TryRequest(WebFront* front, Connection* c) {
    if (!c->haveHead) {
        switch (ParseHttpHead(c->in.data(), c->in.size(), kHeadLimit, &c->head)) {
            case kHeadIncomplete:
                return;
            case kHeadBad:
                Refuse(front, c, 400, "bad request");
                return;
            case kHeadTooLarge:
                Refuse(front, c, 431, "request header fields too large");
                return;
            case kHeadLengthRequired:
                Refuse(front, c, 411, "a body must come with Content-Length");
                return;
            case kHeadComplete:
                break;
        }
        c->haveHead = 1;
        c->minorVersion = c->head.minorVersion;
        if (c->head.contentLength > MaxBodyBytes(c->head.path)) {
            Refuse(front, c, 413, "body too large");
            return;
        }
        // curl waits a second for this before a body over 1 KiB. The
        // interim line is tiny, so it goes in one send or not at all.
        if (c->head.contentLength > 0 && c->in.size() == c->head.headLength &&
            HeaderValue(c->head.headers, "expect") == "100-continue") {
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            ssize_t n = send(c->fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            (void)n;
        }
    }
    if (c->in.size() < c->head.headLength + c->head.contentLength) return;
    StartRequest(front, c);
}

// What was read may hold a password: when the buffer must grow, the old
// one is wiped before it is given back.
void AppendWiping(std::string* text, const char* data, size_t length) {
    if (text->size() + length > text->capacity()) {
        std::string bigger;
        bigger.reserve(std::max(2 * text->capacity(), text->size() + length));
        bigger.assign(*text);
        if (!text->empty()) sodium_memzero(&(*text)[0], text->size());
        text->swap(bigger);
    }
    text->append(data, length);
}

void ReadRequest(WebFront* front, Connection* c) {
    char chunk[kReadChunk];
    for (;;) {
        size_t limit = c->haveHead ? c->head.headLength + static_cast<size_t>(c->head.contentLength) : kHeadLimit;
        size_t room = limit > c->in.size() ? limit - c->in.size() : 0;
        if (room == 0) {
            TryRequest(front, c);
            return;
        }
        ssize_t n = recv(c->fd, chunk, std::min(room, sizeof chunk), 0);
        if (n > 0) {
            AppendWiping(&c->in, chunk, static_cast<size_t>(n));
            sodium_memzero(chunk, static_cast<size_t>(n));
            TryRequest(front, c);
            if (c->dead || c->state != kReading) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Retire(c);  // closed before the request was whole: nothing owed
        return;
    }
}

void Drain(Connection* c) {
    char chunk[4096];
    for (;;) {
        ssize_t n = recv(c->fd, chunk, sizeof chunk, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        Retire(c);
        return;
    }
}

// The table is full: the connection least likely to be a browser at work
// goes (one closing, else the one that has been sending its request the
// longest). 0 when every connection is busy with a reply.
int MakeRoom(WebFront* front) {
    if (front->lingering.head != nullptr) {
        Retire(front->lingering.head);
        return 1;
    }
    if (front->reading.head != nullptr) {
        Retire(front->reading.head);
        return 1;
    }
    return 0;
}

void AcceptAll(WebFront* front) {
    const WebOptions& options = front->web->options;
    for (;;) {
        sockaddr_storage peer;
        int fd = AcceptConnection(front->epollFd, front->listenFd, &peer, &front->acceptsPausedUntilMs);
        if (fd < 0) return;
        char addressText[INET6_ADDRSTRLEN];
        FormatPeerAddress(peer, addressText);
        std::string address = addressText;
        int trusted = IsTrustedProxy(front->web->trustedProxies, address);
        std::string group = AddressGroup(address);
        if (!trusted) {
            auto found = front->readingByGroup.find(group);
            if (found != front->readingByGroup.end() && found->second >= options.readingPerAddress) {
                close(fd);
                continue;
            }
        }
        if (front->connections >= options.maxConnections && !MakeRoom(front)) {
            close(fd);
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Connection* c = new Connection;
        c->fd = fd;
        c->front = front;
        c->peer = address;
        c->group = group;
        c->trustedPeer = trusted;
        ++front->connections;
        EnterReading(front, c);
        if (!Register(front, c, EPOLLIN | EPOLLRDHUP)) Retire(c);
    }
}

// The live streams hear of what was committed since they last looked.
void PushNews(WebFront* front) {
    Connection* next = nullptr;
    for (Connection* c = front->live.head; c != nullptr; c = next) {
        next = c->next;
        std::string text;
        TakeLiveEvents(front->web, c->request.reply.liveSession, &c->request.reply.liveSeen, &text);
        if (text.empty()) continue;
        if (c->chunked) ChunkInto(&c->out, text);
        else c->out += text;
        if (c->out.size() - c->sent > kLiveBacklogBytes) {
            Retire(c);
            continue;
        }
        Write(front, c);
    }
}

void AfterJob(WebFront* front, Connection* c) {
    c->busy = 0;
    --front->busy;
    if (c->dead) {
        Delete(c);
        return;
    }
    if (front->stopping.load()) {
        Retire(c);
        return;
    }
    if (c->job == kJobRequest) {
        SendReply(front, c);
        return;
    }
    if (c->job == kJobProduce) {
        if (c->jobResult < 0) {
            Retire(c);  // the store failed mid-stream: the reply is cut short
            return;
        }
        if (c->chunked) {
            if (!c->produced.empty()) ChunkInto(&c->out, c->produced);
        } else {
            c->out += c->produced;
        }
        c->produced.clear();
        if (c->jobResult == 0) {
            c->streamDone = 1;
            if (c->chunked) c->out += "0\r\n\r\n";
            ReleaseReply(&c->request.reply);
        }
        c->state = kWriting;
        Progress(front, c);
        Write(front, c);
        return;
    }
    // The live stream's session was looked at again.
    if (!c->jobResult) {
        Retire(c);
        return;
    }
    std::string text = ": keep-alive\n\n";
    if (c->chunked) ChunkInto(&c->out, text);
    else c->out += text;
    Write(front, c);
}

void TakeHandedBack(WebFront* front) {
    TakeWakeUp(front->wakeFd);
    std::vector<Connection*> back;
    {
        std::lock_guard<std::mutex> lock(front->mutex);
        back.swap(front->handedBack);
    }
    for (Connection* c : back) AfterJob(front, c);
    if (front->news.exchange(0)) PushNews(front);
}

void ExpireDue(WebFront* front, int64_t now) {
    DeadlineList<Connection>* lists[] = {&front->reading, &front->writing, &front->lingering};
    for (DeadlineList<Connection>* list : lists) {
        while (list->head != nullptr && list->head->deadlineMs <= now) Retire(list->head);
    }
    while (front->live.head != nullptr && front->live.head->deadlineMs <= now) {
        Connection* c = front->live.head;
        c->deadlineMs = now + kLiveCheckMs;
        Remove(c);
        Append(&front->live, c);
        if (c->busy) continue;
        c->busy = 1;
        ++front->busy;
        c->job = kJobLiveCheck;
        Post(front, c);
    }
}

int NextTimeout(WebFront* front, int64_t now) {
    int64_t next = front->acceptsPausedUntilMs > 0 ? front->acceptsPausedUntilMs : -1;
    DeadlineList<Connection>* lists[] = {&front->reading, &front->writing, &front->lingering, &front->live};
    for (DeadlineList<Connection>* list : lists) {
        if (list->head != nullptr && (next < 0 || list->head->deadlineMs < next)) next = list->head->deadlineMs;
    }
    if (next < 0) return -1;
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(next - now, 60000)) + 1);
}

char kListenTag;
char kWakeTag;

int AddListenSocket(WebFront* front) {
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.ptr = &kListenTag;
    return epoll_ctl(front->epollFd, EPOLL_CTL_ADD, front->listenFd, &event) == 0;
}

void CloseEverything(WebFront* front) {
    DeadlineList<Connection>* lists[] = {&front->reading, &front->writing, &front->lingering, &front->live};
    for (DeadlineList<Connection>* list : lists) {
        while (list->head != nullptr) Retire(list->head);
    }
}

void RunLoop(WebFront* front) {
    epoll_event events[64];
    for (;;) {
        if (front->acceptsPausedUntilMs > 0 && MonotonicMs() >= front->acceptsPausedUntilMs) {
            front->acceptsPausedUntilMs = 0;
            if (!front->acceptsClosed) AddListenSocket(front);
        }
        if (front->stopping.load()) {
            if (!front->acceptsClosed) {
                epoll_ctl(front->epollFd, EPOLL_CTL_DEL, front->listenFd, nullptr);
                front->acceptsClosed = 1;
            }
            CloseEverything(front);
            FreeRetired(front);
            // Jobs still out are waited for: their records are ours.
            if (front->busy == 0) return;
        }
        int n = epoll_wait(front->epollFd, events, 64, NextTimeout(front, MonotonicMs()));
        if (n < 0 && errno != EINTR) return;
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &kListenTag) {
                if (!front->acceptsClosed) AcceptAll(front);
                continue;
            }
            if (tag == &kWakeTag) {
                TakeHandedBack(front);
                continue;
            }
            Connection* c = static_cast<Connection*>(tag);
            if (c->dead) continue;
            uint32_t got = events[i].events;
            if (c->state == kReading) {
                ReadRequest(front, c);
            } else if (c->state == kWriting) {
                if (got & (EPOLLERR | EPOLLHUP)) Retire(c);
                else Write(front, c);
            } else if (c->state == kLive) {
                // A stream's peer sends nothing; a close is seen at once
                // and frees its place.
                if (got & (EPOLLERR | EPOLLHUP | EPOLLRDHUP | EPOLLIN)) {
                    char byte;
                    ssize_t r = recv(c->fd, &byte, 1, MSG_DONTWAIT);
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) || (got & (EPOLLERR | EPOLLHUP))) {
                        Retire(c);
                        continue;
                    }
                }
                if (got & EPOLLOUT) Write(front, c);
            } else if (c->state == kLingering) {
                Drain(c);
            }
        }
        ExpireDue(front, MonotonicMs());
        FreeRetired(front);
    }
}

}  // namespace

void ResumeRequest(WebRequest* request, int (*work)(WebRequest* request)) {
    Connection* c = static_cast<Connection*>(request->connection);
    request->work = work;
    Post(c->front, c);
}

void WakeFrontForNews(WebFront* front) {
    front->news.store(1);
    Wake(front);
}

WebFront* StartFront(WebServer* web, int listenFd, std::string* error) {
    WebFront* front = new WebFront;
    front->web = web;
    front->listenFd = listenFd;
    front->epollFd = epoll_create1(EPOLL_CLOEXEC);
    front->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event;
    memset(&event, 0, sizeof event);
    event.events = EPOLLIN;
    event.data.ptr = &kWakeTag;
    if (front->epollFd < 0 || front->wakeFd < 0 || !AddListenSocket(front) ||
        epoll_ctl(front->epollFd, EPOLL_CTL_ADD, front->wakeFd, &event) != 0) {
        if (error != nullptr) *error = std::string("epoll: ") + strerror(errno);
        if (front->epollFd >= 0) close(front->epollFd);
        if (front->wakeFd >= 0) close(front->wakeFd);
        delete front;
        return nullptr;
    }
    int workers = std::max(1, web->options.workerThreads);
    for (int i = 0; i < workers; ++i) front->workers.emplace_back(Worker, front);
    front->thread = std::thread(RunLoop, front);
    return front;
}

void StopFront(WebFront* front) {
    front->stopping.store(1);
    Wake(front);
    front->thread.join();
    {
        std::lock_guard<std::mutex> lock(front->mutex);
        front->workersStopping = 1;
    }
    front->wake.notify_all();
    for (std::thread& t : front->workers) t.join();
    close(front->listenFd);
    close(front->epollFd);
    close(front->wakeFd);
    delete front;
}
