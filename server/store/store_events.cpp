// What both backends share of zones and events: the options and listener,
// zones read back from their rows, and the decision for a whole commit.
#include <algorithm>

#include "server/store/deferred_notices.h"
#include "server/store/store_backend.h"

void SetEventOptions(Store* store, const EventOptions& options) {
    std::lock_guard<std::mutex> hold(store->eventLock);
    store->eventOptions = options;
}

EventOptions GetEventOptions(Store* store) {
    std::lock_guard<std::mutex> hold(store->eventLock);
    return store->eventOptions;
}

void SetEventListener(Store* store, EventListener listener, void* context) {
    std::lock_guard<std::mutex> hold(store->eventLock);
    store->eventListener = listener;
    store->eventListenerContext = context;
}

namespace {

// Each thread has its own pointer, so deferring on one thread leaves notices from other threads
// alone. Null means events go straight to the listener.
thread_local std::vector<Event>* deferredEvents = nullptr;

}  // namespace

// `into` is kept as a bare pointer, so it must outlive the matching EndDeferringEvents, called on
// the same thread. Calls do not nest: a second one replaces the first's vector.
void BeginDeferringEvents(std::vector<Event>* into) { deferredEvents = into; }

void EndDeferringEvents() { deferredEvents = nullptr; }

void NotifyEventListener(Store* store, const std::vector<Event>& committed) {
    if (committed.empty()) return;
    // Checked before the lock is taken: deferred events are only appended, in commit order, and
    // reach no listener here.
    if (deferredEvents) {
        deferredEvents->insert(deferredEvents->end(), committed.begin(), committed.end());
        return;
    }
    // The listener runs with eventLock held, so once SetEventListener returns, the previous
    // listener and context are no longer in use. A listener must not call the option or listener
    // functions of the same store, since the mutex is not recursive.
    std::lock_guard<std::mutex> hold(store->eventLock);
    if (store->eventListener) store->eventListener(store->eventListenerContext, committed);
}

int ZoneFromColumns(int64_t id, const std::string& name, const std::string& geometry, const std::string* logins,
                    double speedLimitKn, int64_t createdMs, Zone* zone, std::string* error) {
    *zone = Zone();
    zone->id = id;
    zone->name = name;
    zone->geometry = geometry;
    zone->speedLimitKn = speedLimitKn;
    zone->createdMs = createdMs;
    std::string why;
    // A null `logins` is parsed as empty text. On failure `zone` is left partly filled, so callers
    // use it only after 1.
    if (!ParseZoneGeometry(geometry, &zone->shape, nullptr, &why) ||
        !ParseLoginList(logins ? *logins : std::string(), &zone->everyLogin, &zone->logins, &why)) {
        if (error) *error = "the stored zone " + name + " does not read: " + why;
        return 0;
    }
    return 1;
}

int CheckZone(Zone* zone, std::string* error) {
    if (zone->name.empty() || zone->name.size() > 200) {
        if (error) *error = "a zone's name is 1 to 200 bytes";
        return 0;
    }
    // Written as a negated range so that NaN, which fails both comparisons, is refused too. 10000
    // itself is out.
    if (!(zone->speedLimitKn >= 0 && zone->speedLimitKn < 10000)) {
        if (error) *error = "a zone's speed limit is a number of knots from 0 (none)";
        return 0;
    }
    if (!zone->everyLogin && zone->logins.empty()) {
        if (error) *error = "a zone for some logins names at least one";
        return 0;
    }
    std::string canonical;
    if (!ParseZoneGeometry(zone->geometry, &zone->shape, &canonical, error)) return 0;
    zone->geometry = canonical;
    return 1;
}

std::vector<std::string> LoginsOf(const std::vector<Position>& positions) {
    std::vector<std::string> logins;
    logins.reserve(positions.size());
    for (const Position& p : positions) logins.push_back(p.login);
    std::sort(logins.begin(), logins.end());
    // unique drops only adjacent repeats, hence the sort first: b, a, b becomes a, b, b and then
    // a, b.
    logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
    return logins;
}

void DecideBatch(const ZoneSet& zones, const EventOptions& options, const std::vector<Position>& positions,
                 std::vector<std::pair<std::string, DeviceState>>* states, std::vector<Event>* events) {
    // `states` is in login order, as LoginsOf gives them.
    for (const Position& p : positions) {
        // The binary search needs `states` in std::string's byte order; another sort order could
        // miss logins that are present.
        auto it = std::lower_bound(states->begin(), states->end(), p.login,
                                   [](const std::pair<std::string, DeviceState>& s, const std::string& login) {
                                       return s.first < login;
                                   });
        // A position whose login has no state gives no events.
        if (it == states->end() || it->first != p.login) continue;
        Fix fix;
        fix.positionId = p.id;
        fix.atMs = p.receivedMs;
        fix.lat = p.latitude;
        fix.lon = p.longitude;
        fix.speed = p.speed;
        // The state is updated in place, so a device's second position in the batch is judged
        // against the state its first one left.
        DecideEvents(zones, options, p.login, fix, &it->second, events);
    }
}
