// The grid over the zones' boxes and the decision of a report's events.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "server/zones/zones.h"

namespace {

// Half-degree cells: a zone of a few kilometres falls in one to four of
// them. A zone over more cells than kWideCells (a country, a pole cap) is
// tested by its box alone, for every report.
constexpr double kCellDegrees = 0.5;
// The counts follow from kCellDegrees: 180 / 0.5 rows and 360 / 0.5 columns. They must change
// together with it.
constexpr int kRows = 360;
constexpr int kColumns = 720;
constexpr int64_t kWideCells = 4096;

// Latitude 90 gives 360, one past the last row, and is clamped to 359.
int Row(double lat) { return std::max(0, std::min(kRows - 1, static_cast<int>(std::floor((lat + 90) / kCellDegrees)))); }

// Takes unwrapped longitudes: -190 becomes -10, then 350, which is column 700. The min catches a
// tiny negative remainder that rounds to 360 when 360 is added.
int Column(double lon) {
    double wrapped = std::fmod(lon + 180, 360);
    if (wrapped < 0) wrapped += 360;
    return std::min(kColumns - 1, static_cast<int>(std::floor(wrapped / kCellDegrees)));
}

// A box across the 180th meridian runs past 180, so the point is also tried a full turn away: -179
// lies in a box from 179 to 181 as 181.
int InBox(const ZoneShape& s, GeoPoint p) {
    if (p.lat < s.minLat || p.lat > s.maxLat) return 0;
    for (double shift : {0.0, 360.0, -360.0}) {
        if (p.lon + shift >= s.minLon && p.lon + shift <= s.maxLon) return 1;
    }
    return 0;
}

int AppliesTo(const Zone& zone, const std::string& login) {
    return zone.everyLogin || std::find(zone.logins.begin(), zone.logins.end(), login) != zone.logins.end();
}

// A null `zone` leaves zoneId at 0, the mark of an event without a zone.
Event MakeEvent(const std::string& login, const char* kind, const Zone* zone, const Fix& fix) {
    Event e;
    e.login = login;
    e.kind = kind;
    if (zone) {
        e.zoneId = zone->id;
        e.zoneName = zone->name;
    }
    e.atMs = fix.atMs;
    e.hasFix = 1;
    e.latitude = fix.lat;
    e.longitude = fix.lon;
    e.speed = fix.speed;
    e.positionId = fix.positionId;
    return e;
}

}  // namespace

// The cells, `wide` and byId hold indexes into set->zones, so that vector must not be reordered or
// shortened afterwards; build a new set instead.
void BuildZoneSet(std::vector<Zone> zones, int64_t version, ZoneSet* set) {
    *set = ZoneSet();
    set->version = version;
    set->zones = std::move(zones);
    for (int i = 0; i < static_cast<int>(set->zones.size()); ++i) {
        const ZoneShape& s = set->zones[i].shape;
        set->byId[set->zones[i].id] = i;
        int64_t rows = Row(s.maxLat) - Row(s.minLat) + 1;
        // Counted on the unwrapped longitudes, where the difference stays positive across the
        // 180th meridian. The count never exceeds kColumns, so no cell gets the same zone twice.
        int64_t columns = s.maxLon - s.minLon >= 360 - kCellDegrees
                              ? kColumns
                              : static_cast<int64_t>(std::floor((s.maxLon + 180) / kCellDegrees)) -
                                    static_cast<int64_t>(std::floor((s.minLon + 180) / kCellDegrees)) + 1;
        if (rows * columns > kWideCells) {
            set->wide.push_back(i);
            continue;
        }
        int firstColumn = Column(s.minLon);
        for (int row = Row(s.minLat); row <= Row(s.maxLat); ++row) {
            for (int64_t c = 0; c < columns; ++c) {
                // Wraps past the last column: a box from 179 to 181 has 5 columns from 718 on,
                // which are 718, 719, 0, 1 and 2.
                int column = static_cast<int>((firstColumn + c) % kColumns);
                set->cells[static_cast<int64_t>(row) * kColumns + column].push_back(i);
            }
        }
    }
}

// A zone is either in the cells or in `wide`, so no index comes out twice. The box test is still
// needed for grid zones, as a box may cover only part of a cell.
void ZoneCandidates(const ZoneSet& set, GeoPoint p, std::vector<int>* out) {
    out->clear();
    auto cell = set.cells.find(static_cast<int64_t>(Row(p.lat)) * kColumns + Column(p.lon));
    if (cell != set.cells.end()) {
        for (int i : cell->second) {
            if (InBox(set.zones[i].shape, p)) out->push_back(i);
        }
    }
    for (int i : set.wide) {
        if (InBox(set.zones[i].shape, p)) out->push_back(i);
    }
}

void DecideEvents(const ZoneSet& set, const EventOptions& options, const std::string& login, const Fix& fix,
                  DeviceState* state, std::vector<Event>* out) {
    const GeoPoint p{fix.lat, fix.lon};
    if (state->known && state->silent) out->push_back(MakeEvent(login, "back", nullptr, fix));

    // Still in a zone until more than the hysteresis outside it; a zone
    // deleted meanwhile is forgotten without an event.
    std::vector<int64_t> now;
    for (int64_t id : state->zones) {
        auto found = set.byId.find(id);
        if (found == set.byId.end()) continue;
        const Zone& zone = set.zones[found->second];
        // A zone that no longer applies to this login is left with an event, unlike a deleted one.
        // With the default 25 m, a device 10 m outside stays in.
        if (AppliesTo(zone, login) && ZoneOutsideMetres(zone.shape, p) <= options.hysteresisM) {
            now.push_back(id);
        } else {
            out->push_back(MakeEvent(login, "leave", &zone, fix));
        }
    }
    std::vector<int> candidates;
    ZoneCandidates(set, p, &candidates);
    std::vector<const Zone*> entered;
    for (int i : candidates) {
        const Zone& zone = set.zones[i];
        // Compares with the zones before this report, so a zone just left above is not entered
        // again by the same report.
        if (std::find(state->zones.begin(), state->zones.end(), zone.id) != state->zones.end()) continue;
        if (AppliesTo(zone, login) && ZoneOutsideMetres(zone.shape, p) <= 0) entered.push_back(&zone);
    }
    // Candidates come in index order, grid before wide; sorting by id makes the order of enter
    // events independent of that.
    std::sort(entered.begin(), entered.end(), [](const Zone* a, const Zone* b) { return a->id < b->id; });
    for (const Zone* zone : entered) {
        out->push_back(MakeEvent(login, "enter", zone, fix));
        now.push_back(zone->id);
    }
    std::sort(now.begin(), now.end());

    // The lowest limit that holds here: the zones' own, and the global one.
    double limit = options.speedLimitKn > 0 ? options.speedLimitKn : 0;
    const Zone* limitedBy = nullptr;
    for (int64_t id : now) {
        // at() cannot throw: the ids in `now` were found in this set above.
        const Zone& zone = set.zones[set.byId.at(id)];
        // A limit of 0 means none yet. With a global 10 and zones of 8 and 5, 5 wins; on a tie
        // with the global limit no zone is named.
        if (zone.speedLimitKn > 0 && (limit == 0 || zone.speedLimitKn < limit)) {
            limit = zone.speedLimitKn;
            limitedBy = &zone;
        }
    }
    int over = limit > 0 && fix.speed > limit;
    // Only the change to overspeed gives an event; further reports over the limit stay quiet until
    // one is at or below it.
    if (over && !state->overspeed) out->push_back(MakeEvent(login, "overspeed", limitedBy, fix));

    state->zones = now;
    state->overspeed = over;
    state->silent = 0;
    // A report that arrives late must not move the last time backwards.
    state->lastMs = state->known ? std::max(state->lastMs, fix.atMs) : fix.atMs;
    state->known = 1;
}

// Dated when the allowed silence ran out, not when it was noticed: last report plus silentAfterMs,
// without silenceSlackMs.
Event SilentEvent(const std::string& login, int64_t lastMs, const EventOptions& options) {
    Event e;
    e.login = login;
    e.kind = "silent";
    e.atMs = lastMs + options.silentAfterMs;
    return e;
}

std::string ZoneIdsText(const std::vector<int64_t>& ids) {
    std::string text;
    for (size_t i = 0; i < ids.size(); ++i) text += (i ? "," : "") + std::to_string(ids[i]);
    return text;
}

// Stops at the first text that is no number, keeping the ids before it: "3,x" gives 3. Empty text
// gives an empty list. Sorted because DeviceState keeps its ids ascending.
std::vector<int64_t> ParseZoneIds(const std::string& text) {
    std::vector<int64_t> ids;
    const char* at = text.c_str();
    while (*at) {
        char* end = nullptr;
        long long id = std::strtoll(at, &end, 10);
        if (end == at) break;
        ids.push_back(id);
        at = *end == ',' ? end + 1 : end;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}
