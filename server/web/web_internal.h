// What the web layer's files share: the server's state, one request, the
// replies. Only server/web/ includes this.
#pragma once

#include <microhttpd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/store.h"
#include "server/web/web.h"

// A committed position as the live streams see it, numbered in the order
// this process heard of it.
struct LiveEvent {
    uint64_t sequence = 0;
    Position position;
};

struct WebServer {
    Store* store = nullptr;
    WebOptions options;
    std::string contentSecurityPolicy;
    MHD_Daemon* daemon = nullptr;
    int port = 0;

    // The recent commits, for the live streams; a stream that falls further
    // behind than the window is told to fetch afresh.
    std::mutex liveLock;
    std::condition_variable liveChanged;
    std::deque<LiveEvent> liveEvents;
    uint64_t liveLast = 0;  // sequence of the newest event, 0 before any
    int stopping = 0;
};

const size_t kLiveWindow = 4096;
const size_t kMaxBodyBytes = 8192;
const int64_t kSessionMs = 12LL * 60 * 60 * 1000;
extern const char kSessionCookie[];

// One request, from its first call to its reply.
struct WebRequest {
    WebServer* web = nullptr;
    MHD_Connection* connection = nullptr;
    std::string method;
    std::string path;
    std::string body;
    int bodyTooLarge = 0;
};

// The account behind a request's session cookie.
struct WebSession {
    std::string login;
    std::string tokenDigest;
    int admin = 0;
};

typedef std::vector<std::pair<std::string, std::string>> HeaderList;

int64_t WebNowMs();
std::string RequestHeader(WebRequest* request, const char* name);
std::string QueryValue(WebRequest* request, const char* name, int* present);
// The peer's address as text ("127.0.0.1", "::1").
std::string PeerAddress(WebRequest* request);
// 1 when the request came through a proxy that reached us over HTTPS.
int ReachedOverHttps(WebRequest* request);

// Adds the headers every reply carries (the content security policy and
// its companions) and queues `response`.
MHD_Result QueueResponse(WebRequest* request, unsigned status, MHD_Response* response);
MHD_Result Reply(WebRequest* request, unsigned status, const std::string& contentType, const std::string& body,
                 const HeaderList& headers = HeaderList());
MHD_Result ReplyJson(WebRequest* request, unsigned status, const std::string& json,
                     const HeaderList& headers = HeaderList());
MHD_Result ReplyError(WebRequest* request, unsigned status, const std::string& message);

// JSON text of a value that a device or a browser sent; invalid UTF-8 is
// replaced, never passed on.
std::string JsonText(const std::string& text);
std::string PositionJson(const Position& position);

// A streamed reply's text not yet handed out: copies up to `capacity`
// bytes of it into `buffer` and returns their count (0 when it is all out);
// once all is out the text is emptied for the next piece.
struct PendingText {
    std::string text;
    size_t offset = 0;
};
size_t TakePendingText(PendingText* pending, char* buffer, size_t capacity);

// Sessions (web_session.cpp): 1 and `session` when the request carries a
// valid one; 0 otherwise, `storeFailed` 1 when the store could not say.
int FindSession(WebRequest* request, WebSession* session, int* storeFailed);
// 1 when a state-changing request comes from this site's own pages.
int SameOriginPost(WebRequest* request);
MHD_Result HandleLogin(WebRequest* request);
MHD_Result HandleLogout(WebRequest* request);
MHD_Result HandleSessionInfo(WebRequest* request);

// The JSON API (web_api.cpp).
MHD_Result HandleDevices(WebRequest* request, const WebSession& session);
MHD_Result HandlePositions(WebRequest* request, const WebSession& session);
MHD_Result HandleExport(WebRequest* request, const WebSession& session);

// Live updates (web_live.cpp).
void OnPositionsCommitted(void* context, const std::vector<Position>& committed);
MHD_Result HandleLive(WebRequest* request, const WebSession& session);
void StopLive(WebServer* web);

// The page's own files, compiled in (web_assets.cpp, generated).
struct WebAsset {
    const char* path;
    const char* contentType;
    const unsigned char* data;
    size_t size;
};
const WebAsset* FindWebAsset(const std::string& path);
