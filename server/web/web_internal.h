// What the web layer's files share: the server's state, one request, the
// replies. Only server/web/ includes this.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/store.h"
#include "server/web/client_address.h"
#include "server/web/http_request.h"
#include "server/web/web.h"

// A committed position (or, with isEvent, an event) as the live streams
// see it, numbered in the order this process heard of it.
struct LiveEvent {
    uint64_t sequence = 0;
    Position position;
    int isEvent = 0;
    Event event;
};

struct WebFront;

struct WebServer {
    Store* store = nullptr;
    LoginPool* logins = nullptr;
    WebOptions options;
    std::vector<AddressRange> trustedProxies;
    std::string contentSecurityPolicy;
    WebFront* front = nullptr;
    int port = 0;

    // The recent commits, for the live streams; a stream that falls further
    // behind than the window is told to fetch afresh.
    std::mutex liveLock;
    std::deque<LiveEvent> liveEvents;
    uint64_t liveLast = 0;  // sequence of the newest event, 0 before any
};

const size_t kLiveWindow = 4096;
const size_t kMaxBodyBytes = 8192;
// A zone's body: a polygon of 1,000 vertices written out in full.
const size_t kMaxZoneBodyBytes = 128 * 1024;
// The largest body a request to `path` may carry.
inline size_t MaxBodyBytes(const std::string& path) {
    return path == "/api/zones" ? kMaxZoneBodyBytes : kMaxBodyBytes;
}
const int64_t kSessionMs = 12LL * 60 * 60 * 1000;
// Open live streams of one session (tabs of one browser); each tab of the
// page holds one.
const int kLiveStreamsPerSession = 8;
extern const char kSessionCookie[];

// The account behind a request's session cookie.
struct WebSession {
    std::string login;
    std::string tokenDigest;
    int admin = 0;
};

// A reply being made: whole (`body`), a file sent from its descriptor, a
// stream produced piece by piece as the socket drains, or a live stream.
struct WebReply {
    int status = 0;  // 0 while there is none
    HeaderList headers;
    std::string body;
    int fileFd = -1;
    int64_t fileSize = 0;
    // Called on a worker thread whenever what was sent is out: appends the
    // next piece to `out` and gives 1 while more follows, 0 once the end
    // is appended, -1 when the store failed (the reply is cut short).
    void* stream = nullptr;
    int (*produce)(void* stream, std::string* out) = nullptr;
    void (*release)(void* stream) = nullptr;
    // A live stream for this session; its events are pushed by the front.
    int live = 0;
    WebSession liveSession;
    uint64_t liveSeen = 0;
};

// One request, from its head to its reply.
struct WebRequest {
    WebServer* web = nullptr;
    void* connection = nullptr;  // the front's
    std::string method;
    std::string path;
    std::string query;
    HeaderList headers;
    std::string body;
    std::string peer;    // the socket's peer, as text
    std::string client;  // the client after the trusted-proxy rule
    int peerFd = -1;
    WebReply reply;
    // Work to do on a worker thread before the reply can go; set by the
    // router, cleared once run. It gives 1 when the reply is made, 0 when
    // it has handed the request on (to the login pool), which then calls
    // ResumeRequest and no longer touches it.
    int (*work)(WebRequest* request) = nullptr;
    // Scratch for work that finishes in steps.
    int loginResult = 0;
    std::string login;
};

std::string RequestHeader(WebRequest* request, const char* name);
std::string QueryValue(WebRequest* request, const char* name, int* present);
std::string CookieValue(WebRequest* request, const char* name);
// 1 when the request came through a proxy that reached us over HTTPS.
int ReachedOverHttps(WebRequest* request);

void Reply(WebRequest* request, int status, const std::string& contentType, const std::string& body,
           const HeaderList& headers = HeaderList());
void ReplyJson(WebRequest* request, int status, const std::string& json, const HeaderList& headers = HeaderList());
void ReplyError(WebRequest* request, int status, const std::string& message);
// The error text of a reply made by the front itself.
std::string ErrorJson(const std::string& message);
// The reply's status line and headers (the ones every reply carries, its
// own, and its length or framing).
std::string ReplyHead(WebServer* web, int minorVersion, const WebReply& reply, const char* framing, int close);

// JSON text of a value that a device or a browser sent; invalid UTF-8 is
// replaced, never passed on.
std::string JsonText(const std::string& text);
std::string PositionJson(const Position& position);

// Routes a request whose head and body are in: answers at once (files, the
// page, refusals) or sets `work` for a worker thread.
void RouteRequest(WebRequest* request);
// Hands deferred work back to a worker thread: `work` runs there, then the
// reply goes. Callable from any thread.
void ResumeRequest(WebRequest* request, int (*work)(WebRequest* request));

// Sessions (web_session.cpp): 1 and `session` when the request carries a
// valid one; 0 otherwise, `storeFailed` 1 when the store could not say.
int FindSession(WebRequest* request, WebSession* session, int* storeFailed);
// 1 while a live stream's session still stands; 0 when it ended or the
// store could not say.
int SessionStillValid(WebServer* web, const WebSession& session);
// 1 when a state-changing request comes from this site's own pages.
int SameOriginPost(WebRequest* request);
int HandleLogin(WebRequest* request);
void HandleLogout(WebRequest* request);
void HandleSessionInfo(WebRequest* request);

// The JSON API (web_api.cpp).
void HandleDevices(WebRequest* request, const WebSession& session);
void HandlePositions(WebRequest* request, const WebSession& session);
void HandleExport(WebRequest* request, const WebSession& session);

// Zones and events (web_zones.cpp, web_events.cpp): reading for every
// session, changes for administrators only.
void HandleZones(WebRequest* request, const WebSession& session);
int HandleZoneChange(WebRequest* request);
void HandleEvents(WebRequest* request, const WebSession& session);
std::string ZoneJson(const Zone& zone);

// Live updates (web_live.cpp).
void OnPositionsCommitted(void* context, const std::vector<Position>& committed);
void OnEventsCommitted(void* context, const std::vector<Event>& committed);
void HandleLive(WebRequest* request, const WebSession& session);
// The stream's opening text.
extern const char kLiveStreamStart[];
// Appends to `out` the events after `*seen` that `session` may see, and
// moves `*seen` on; a stream left behind the window is told to resync.
void TakeLiveEvents(WebServer* web, const WebSession& session, uint64_t* seen, std::string* out);

// The front (web_front.cpp): the listening socket, the connections, the
// worker threads.
WebFront* StartFront(WebServer* web, int listenFd, std::string* error);
// Wakes the front for events committed.
void WakeFrontForNews(WebFront* front);
void StopFront(WebFront* front);

// The page's own files, compiled in (web_assets.cpp, generated).
struct WebAsset {
    const char* path;
    const char* contentType;
    const unsigned char* data;
    size_t size;
};
const WebAsset* FindWebAsset(const std::string& path);
