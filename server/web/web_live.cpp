// Live updates as Server-Sent Events: the store's listener appends each
// commit to a window of recent events and wakes the front, which pushes
// to each open stream what its account may see. Every 15 s without news a
// stream gets a keep-alive, once its session has been looked at again (it
// may have ended: log-out, expiry, account locked).
#include "server/export/export.h"
#include "server/web/web_internal.h"

// How long EventSource waits before it reconnects, in milliseconds.
const char kLiveStreamStart[] = "retry: 2000\n\n: live\n\n";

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
    WakeFrontForNews(web->front);
}

void OnEventsCommitted(void* context, const std::vector<Event>& committed) {
    WebServer* web = static_cast<WebServer*>(context);
    {
        std::lock_guard<std::mutex> lock(web->liveLock);
        for (const Event& e : committed) {
            LiveEvent event;
            event.sequence = ++web->liveLast;
            event.isEvent = 1;
            event.event = e;
            web->liveEvents.push_back(event);
        }
        while (web->liveEvents.size() > kLiveWindow) web->liveEvents.pop_front();
    }
    WakeFrontForNews(web->front);
}

void TakeLiveEvents(WebServer* web, const WebSession& session, uint64_t* seen, std::string* out) {
    std::lock_guard<std::mutex> lock(web->liveLock);
    if (web->liveLast <= *seen) return;
    if (web->liveEvents.empty() || web->liveEvents.front().sequence > *seen + 1) {
        // Fell out of the window: the page fetches everything afresh.
        *out += "event: resync\ndata: {}\n\n";
    }
    // Sequences are consecutive in the window: the first unseen is found
    // by its number, not by a walk past the seen ones.
    size_t first = 0;
    if (!web->liveEvents.empty() && web->liveEvents.front().sequence <= *seen) {
        first = static_cast<size_t>(*seen + 1 - web->liveEvents.front().sequence);
    }
    for (size_t i = first; i < web->liveEvents.size(); ++i) {
        const LiveEvent& event = web->liveEvents[i];
        if (event.isEvent) {
            if (session.admin || event.event.login == session.login) {
                *out += "id: " + std::to_string(event.sequence) + "\nevent: event\ndata: " + EventJson(event.event) +
                        "\n\n";
            }
        } else if (session.admin || event.position.login == session.login) {
            *out += "id: " + std::to_string(event.sequence) + "\nevent: position\ndata: " +
                    PositionJson(event.position) + "\n\n";
        }
    }
    *seen = web->liveLast;
}

void HandleLive(WebRequest* request, const WebSession& session) {
    Reply(request, 200, "text/event-stream; charset=utf-8", "",
          {{"X-Accel-Buffering", "no"}});  // nginx passes events on at once
    WebReply* reply = &request->reply;
    reply->live = 1;
    reply->liveSession = session;
    std::lock_guard<std::mutex> lock(request->web->liveLock);
    reply->liveSeen = request->web->liveLast;
}
