// GET /api/events?from&to&login&kind&after&limit: the stored events, oldest
// first. An account sees its own device's; an administrator every device's
// (or one's, with login). A reply holds at most `limit` events (default and
// most 1000); "next" is then the `after` that asks for the rest.
#include <algorithm>
#include <cstdlib>

#include "server/export/export.h"
#include "server/web/web_internal.h"
#include "text/clock.h"
#include "text/iso_time.h"

namespace {

const int64_t kDayMs = 24LL * 60 * 60 * 1000;
const size_t kMaxEvents = 1000;

int IsKind(const std::string& kind) {
    return kind == "enter" || kind == "leave" || kind == "overspeed" || kind == "silent" || kind == "back";
}

// "ATMS,ID" as "next" gives it.
int ReadAfter(const std::string& text, int64_t* ms, int64_t* id) {
    size_t comma = text.find(',');
    if (comma == std::string::npos) return 0;
    char* end = nullptr;
    std::string first = text.substr(0, comma), second = text.substr(comma + 1);
    long long a = std::strtoll(first.c_str(), &end, 10);
    if (first.empty() || *end) return 0;
    long long b = std::strtoll(second.c_str(), &end, 10);
    if (second.empty() || *end) return 0;
    *ms = a;
    *id = b;
    return 1;
}

}  // namespace

void HandleEvents(WebRequest* request, const WebSession& session) {
    int hasLogin = 0, hasFrom = 0, hasTo = 0, hasKind = 0, hasAfter = 0, hasLimit = 0;
    EventQuery query;
    query.login = QueryValue(request, "login", &hasLogin);
    const std::string from = QueryValue(request, "from", &hasFrom);
    const std::string to = QueryValue(request, "to", &hasTo);
    query.kind = QueryValue(request, "kind", &hasKind);
    const std::string after = QueryValue(request, "after", &hasAfter);
    const std::string limit = QueryValue(request, "limit", &hasLimit);
    // The last day when no range is given.
    query.toMs = WallClockMs() + 1;
    query.fromMs = query.toMs - kDayMs;
    int toDateOnly = 0;
    if (hasFrom && !ParseIsoTime(from, &query.fromMs)) return ReplyError(request, 400, "from is not an ISO 8601 time");
    if (hasTo && !ParseIsoTime(to, &query.toMs, &toDateOnly)) return ReplyError(request, 400, "to is not an ISO 8601 time");
    if (toDateOnly) query.toMs += kDayMs;
    if (query.fromMs > query.toMs) return ReplyError(request, 400, "from is after to");
    if (hasKind && !IsKind(query.kind)) {
        return ReplyError(request, 400, "kind is enter, leave, overspeed, silent or back");
    }
    if (hasAfter && !ReadAfter(after, &query.afterMs, &query.afterId)) {
        return ReplyError(request, 400, "after is the \"next\" of an earlier reply");
    }
    query.limit = kMaxEvents;
    if (hasLimit) {
        char* end = nullptr;
        long long n = std::strtoll(limit.c_str(), &end, 10);
        if (limit.empty() || *end || n < 1) return ReplyError(request, 400, "limit is a number from 1");
        query.limit = std::min<size_t>(kMaxEvents, static_cast<size_t>(n));
    }
    if (!session.admin) {
        // Another account's device is answered as one with no events.
        if (hasLogin && query.login != session.login) return ReplyJson(request, 200, "{\"events\":[],\"next\":null}");
        query.login = session.login;
    }
    std::vector<Event> events;
    ++query.limit;  // one more tells whether there is a next page
    if (!ReadEvents(request->web->store, query, &events, nullptr)) {
        return ReplyError(request, 503, "the store is unavailable");
    }
    --query.limit;
    std::string next = "null";
    if (events.size() > query.limit) {
        events.resize(query.limit);
        next = "\"" + std::to_string(events.back().atMs) + "," + std::to_string(events.back().id) + "\"";
    }
    std::string body = "{\"events\":[";
    for (size_t i = 0; i < events.size(); ++i) body += (i ? "," : "") + EventJson(events[i]);
    ReplyJson(request, 200, body + "],\"next\":" + next + "}");
}
