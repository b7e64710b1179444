// Live updates as Server-Sent Events: the store's listener appends each
// commit to a window of recent events and wakes the streams; each stream
// blocks in its own connection thread until there is news for its account
// or a keep-alive is due, which also finds connections that went away and
// sessions that ended.
#include <chrono>
#include <cstring>

#include "server/web/web_internal.h"

static const std::chrono::seconds kKeepAlive(15);
// How long EventSource waits before it reconnects, in milliseconds.
static const char kStreamStart[] = "retry: 2000\n\n: live\n\n";

void OnPositionsCommitted(void* context, const std::vector<Position>& committed) {
    WebServer* web = static_cast<WebServer*>(context);
    {
        std::lock_guard<std::mutex> lock(web->liveLock);
        for (const Position& position : committed) {
            LiveEvent event;
            event.sequence = ++web->liveLast;
            event.position = position;
            web->liveEvents.push_back(event);
        }
        while (web->liveEvents.size() > kLiveWindow) web->liveEvents.pop_front();
    }
    web->liveChanged.notify_all();
}

void StopLive(WebServer* web) {
    {
        std::lock_guard<std::mutex> lock(web->liveLock);
        web->stopping = 1;
    }
    web->liveChanged.notify_all();
}

struct LiveStream {
    WebServer* web = nullptr;
    WebSession session;
    uint64_t seen = 0;  // sequence of the last event looked at
    PendingText pending;
};

// Waits for events this stream has not seen and turns the visible ones
// into its pending text; 0 when the stream is to end.
static int WaitForNews(LiveStream* stream) {
    WebServer* web = stream->web;
    while (stream->pending.text.empty()) {
        std::unique_lock<std::mutex> lock(web->liveLock);
        int news = web->liveChanged.wait_for(lock, kKeepAlive, [&] {
            return web->stopping || web->liveLast > stream->seen;
        });
        if (web->stopping) return 0;
        if (!news) {
            lock.unlock();
            // The session may have ended (log-out, expiry, account locked).
            std::string login;
            int found = 0;
            if (!GetSession(web->store, stream->session.tokenDigest, WebNowMs(), &login, &found, nullptr) ||
                !found) {
                return 0;
            }
            Account account;
            if (!GetAccount(web->store, login, &account, &found, nullptr) || !found || account.locked) return 0;
            stream->pending.text = ": keep-alive\n\n";
            return 1;
        }
        if (web->liveEvents.empty() || web->liveEvents.front().sequence > stream->seen + 1) {
            // Fell out of the window: the page fetches everything afresh.
            stream->pending.text += "event: resync\ndata: {}\n\n";
        }
        for (const LiveEvent& event : web->liveEvents) {
            if (event.sequence <= stream->seen) continue;
            if (stream->session.admin || event.position.login == stream->session.login) {
                stream->pending.text += "id: " + std::to_string(event.sequence) + "\nevent: position\ndata: " +
                                   PositionJson(event.position) + "\n\n";
            }
        }
        stream->seen = web->liveLast;
    }
    return 1;
}

static ssize_t ReadLiveStream(void* context, uint64_t /*position*/, char* buffer, size_t capacity) {
    LiveStream* stream = static_cast<LiveStream*>(context);
    if (stream->pending.text.empty() && !WaitForNews(stream)) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(TakePendingText(&stream->pending, buffer, capacity));
}

static void FreeLiveStream(void* context) { delete static_cast<LiveStream*>(context); }

MHD_Result HandleLive(WebRequest* request, const WebSession& session) {
    LiveStream* stream = new LiveStream;
    stream->web = request->web;
    stream->session = session;
    {
        std::lock_guard<std::mutex> lock(request->web->liveLock);
        stream->seen = request->web->liveLast;
    }
    stream->pending.text = kStreamStart;
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadLiveStream, stream, &FreeLiveStream);
    if (!response) {
        delete stream;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "text/event-stream; charset=utf-8");
    MHD_add_response_header(response, "X-Accel-Buffering", "no");  // nginx passes events on at once
    return QueueResponse(request, MHD_HTTP_OK, response);
}
