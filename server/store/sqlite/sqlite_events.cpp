/*
 * Keeps the zones, each device's last known state and the events that follow from both, in SQLite
 * tables. A batch of positions goes through one path: the cached zones are refreshed if their
 * version moved, the device states are read, DecideBatch works out events and new states in
 * memory, and both are written back. Inserting or deleting a zone raises the version that refresh
 * compares. Nothing here begins or commits a transaction, so a call's several writes are atomic
 * only inside one the caller has opened. Functions returning int give 1 on success and 0 with
 * `error` filled.
 */
#include "server/store/sqlite/sqlite_events.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "server/store/sqlite/sqlite_connection.h"
#include "server/store/store_backend.h"
#include "text/clock.h"

namespace {

// A statement for one call, finalised when it goes out of scope.
struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql, std::string* error) {
        // A statement that fails to prepare leaves `s` null, which callers must test before
        // binding. Finalising null does nothing, so the destructor needs no test of its own.
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            SqliteSetError(db, "preparing a statement", error);
            s = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};

// Used as `return Fail(...)`: the return value is computed before locals are destroyed, so
// SQLite's message is read before SqliteUse resets the statement or Statement finalises it.
int Fail(sqlite3* db, const char* what, std::string* error) {
    SqliteSetError(db, what, error);
    return 0;
}

// A null pointer is stored as SQL NULL, while a pointer to an empty string is stored as empty
// text; the two stay distinct in the table.
int BindNullableText(sqlite3_stmt* s, int index, const std::string* text) {
    return text ? BindText(s, index, *text) : sqlite3_bind_null(s, index) == SQLITE_OK;
}

// Parameters left unbound are stored as NULL, so an event without a zone has NULL in 3 and 4, and
// one without a fix has NULL in 5, 7, 8 and 9. This relies on the bindings being cleared between
// events; otherwise one event's zone would leak into the next row.
int BindEvent(sqlite3_stmt* s, const Event& e) {
    int ok = BindText(s, 1, e.login) && BindText(s, 2, e.kind) && BindInt64(s, 6, e.atMs);
    if (e.zoneId) ok = ok && BindInt64(s, 3, e.zoneId) && BindText(s, 4, e.zoneName);
    if (e.hasFix) {
        ok = ok && BindDouble(s, 7, e.latitude) && BindDouble(s, 8, e.longitude) && BindDouble(s, 9, e.speed) &&
             BindInt64(s, 5, e.positionId);
    }
    return ok;
}

// The parameter numbers here are the ones BindEvent uses; change both together.
const char* const kInsertEvent =
    "INSERT INTO events(login, kind, zone_id, zone_name, position_id, at_ms, latitude, longitude, speed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

int InsertEvents(sqlite3* db, std::vector<Event>* events, std::string* error) {
    if (events->empty()) return 1;
    Statement insert(db, kInsertEvent, error);
    if (!insert.s) return 0;
    for (Event& e : *events) {
        SqliteUse use(insert.s);
        if (!BindEvent(insert.s, e)) return Fail(db, "binding an event", error);
        if (sqlite3_step(insert.s) != SQLITE_DONE) return Fail(db, "storing an event", error);
        // Must be taken before the next insert on this connection, which replaces the value.
        e.id = sqlite3_last_insert_rowid(db);
    }
    return 1;
}

int BumpZonesVersion(sqlite3* db, std::string* error) {
    return SqliteExec(db, "UPDATE zones_version SET version = version + 1", error);
}

// The zones again when zones_version moved since they were read.
int FreshZones(sqlite3* db, SqliteZoneCache* cache, std::string* error) {
    // This statement stays on its row until the function returns, which holds the read transaction
    // open, so the version and the zones listed below come from the same state of the database.
    Statement version(db, "SELECT version FROM zones_version", error);
    if (!version.s) return 0;
    if (sqlite3_step(version.s) != SQLITE_ROW) return Fail(db, "reading the zones' version", error);
    int64_t now = sqlite3_column_int64(version.s, 0);
    // Any difference causes a reload, not only a higher number. The usual case costs one small
    // read and no parsing of zones.
    if (now == cache->set.version) return 1;
    std::vector<Zone> zones;
    // Read into a local list first, so a failed read leaves the cached set and its version as they
    // were.
    if (!SqliteListZones(db, &zones, error)) return 0;
    BuildZoneSet(std::move(zones), now, &cache->set);
    return 1;
}

// Columns are taken by position, so both SELECTs in SqliteReadEvents must keep this order. NULL
// numbers read as 0 and NULL text as empty; a NULL latitude is what marks an event without a fix.
Event ReadEvent(sqlite3_stmt* s) {
    Event e;
    e.id = sqlite3_column_int64(s, 0);
    e.login = ColumnText(s, 1);
    e.kind = ColumnText(s, 2);
    e.zoneId = sqlite3_column_int64(s, 3);
    e.zoneName = ColumnText(s, 4);
    e.atMs = sqlite3_column_int64(s, 5);
    e.hasFix = sqlite3_column_type(s, 6) != SQLITE_NULL;
    e.latitude = sqlite3_column_double(s, 6);
    e.longitude = sqlite3_column_double(s, 7);
    e.speed = sqlite3_column_double(s, 8);
    e.positionId = sqlite3_column_int64(s, 9);
    return e;
}

}  // namespace

int SqliteStoreEvents(sqlite3* db, SqliteZoneCache* cache, const EventOptions& options,
                      const std::vector<Position>& positions, std::vector<Event>* events, std::string* error) {
    events->clear();
    if (!FreshZones(db, cache, error)) return 0;
    Statement read(db, "SELECT last_ms, silent, overspeed, zones FROM device_states WHERE login = ?1", error);
    // The upsert writes silent = 0 whatever the state held before: a device that has just reported
    // can be marked silent again later.
    Statement write(db,
                    "INSERT INTO device_states(login, last_ms, silent, overspeed, zones) VALUES (?1, ?2, 0, ?3, ?4) "
                    "ON CONFLICT(login) DO UPDATE SET last_ms = excluded.last_ms, silent = 0, "
                    "overspeed = excluded.overspeed, zones = excluded.zones",
                    error);
    if (!read.s || !write.s) return 0;
    std::vector<std::pair<std::string, DeviceState>> states;
    for (const std::string& login : LoginsOf(positions)) {
        SqliteUse use(read.s);
        // A login with no row yet keeps the default state, with `known` not set here, and gets its
        // first row in the write loop.
        DeviceState state;
        if (!BindText(read.s, 1, login)) return Fail(db, "binding a login", error);
        int rc = sqlite3_step(read.s);
        if (rc == SQLITE_ROW) {
            state.known = 1;
            state.lastMs = sqlite3_column_int64(read.s, 0);
            state.silent = sqlite3_column_int(read.s, 1);
            state.overspeed = sqlite3_column_int(read.s, 2);
            state.zones = ParseZoneIds(ColumnText(read.s, 3));
        } else if (rc != SQLITE_DONE) {
            return Fail(db, "reading a device's state", error);
        }
        states.emplace_back(login, std::move(state));
    }
    // States are handed over by pointer and written back afterwards, so all of them must be loaded
    // before this call.
    DecideBatch(cache->set, options, positions, &states, events);
    for (const auto& entry : states) {
        SqliteUse use(write.s);
        const DeviceState& s = entry.second;
        if (!BindText(write.s, 1, entry.first) || !BindInt64(write.s, 2, s.lastMs) ||
            !BindInt64(write.s, 3, s.overspeed) || !BindText(write.s, 4, ZoneIdsText(s.zones))) {
            return Fail(db, "binding a device's state", error);
        }
        if (sqlite3_step(write.s) != SQLITE_DONE) return Fail(db, "storing a device's state", error);
    }
    return InsertEvents(db, events, error);
}

int SqliteInsertZone(sqlite3* db, Zone* zone, std::string* error) {
    Statement insert(db,
                     "INSERT INTO zones(name, shape, geometry, logins, speed_limit_kn, min_lat, max_lat, min_lon, "
                     "max_lon, created_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
                     "ON CONFLICT(name) DO NOTHING",
                     error);
    if (!insert.s) return 0;
    const std::string logins = LoginListJson(zone->logins);
    const ZoneShape& s = zone->shape;
    if (!zone->createdMs) zone->createdMs = WallClockMs();
    // A limit that isn't positive is left unbound and stored as NULL, which SqliteListZones reads
    // back as 0. A zone for every login likewise stores NULL instead of a list.
    if (!BindText(insert.s, 1, zone->name) || !BindText(insert.s, 2, s.circle ? "circle" : "polygon") ||
        !BindText(insert.s, 3, zone->geometry) || !BindNullableText(insert.s, 4, zone->everyLogin ? nullptr : &logins) ||
        !(zone->speedLimitKn > 0 ? BindDouble(insert.s, 5, zone->speedLimitKn) : 1) ||
        !BindDouble(insert.s, 6, s.minLat) || !BindDouble(insert.s, 7, s.maxLat) || !BindDouble(insert.s, 8, s.minLon) ||
        !BindDouble(insert.s, 9, s.maxLon) || !BindInt64(insert.s, 10, zone->createdMs)) {
        return Fail(db, "binding a zone", error);
    }
    if (sqlite3_step(insert.s) != SQLITE_DONE) return Fail(db, "storing a zone", error);
    // A taken name makes the insert do nothing and still finish as done, so only the change count
    // reveals it. The check must come before the rowid is read, since that would still be an
    // earlier insert's.
    if (sqlite3_changes(db) != 1) {
        if (error) *error = "a zone named " + zone->name + " exists";
        return 0;
    }
    zone->id = sqlite3_last_insert_rowid(db);
    return BumpZonesVersion(db, error);
}

int SqliteDeleteZone(sqlite3* db, const std::string& name, int* found, std::string* error) {
    Statement remove(db, "DELETE FROM zones WHERE name = ?1", error);
    if (!remove.s) return 0;
    if (!BindText(remove.s, 1, name)) return Fail(db, "binding a zone's name", error);
    if (sqlite3_step(remove.s) != SQLITE_DONE) return Fail(db, "deleting a zone", error);
    *found = sqlite3_changes(db) == 1;
    // An unknown name is a success with `found` 0, and leaves the version alone so no cache
    // reloads for nothing.
    return !*found || BumpZonesVersion(db, error);
}

int SqliteMarkSilent(sqlite3* db, int64_t nowMs, const EventOptions& options, std::vector<Event>* out,
                     std::string* error) {
    out->clear();
    Statement due(db, "SELECT login, last_ms FROM device_states WHERE silent = 0 AND last_ms < ?1 ORDER BY login",
                  error);
    if (!due.s) return 0;
    // The comparison is strict. With nowMs 1000000, silentAfterMs 600000 and silenceSlackMs 30000
    // the bound is 370000: a device last heard at 369999 is due, one at 370000 is not.
    if (!BindInt64(due.s, 1, nowMs - options.silentAfterMs - options.silenceSlackMs)) {
        return Fail(db, "binding a time", error);
    }
    for (;;) {
        int rc = sqlite3_step(due.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Fail(db, "reading the silent devices", error);
        out->push_back(SilentEvent(ColumnText(due.s, 0), sqlite3_column_int64(due.s, 1), options));
    }
    // Marking starts once the scan is done, so no row changes under the SELECT. The mark also
    // keeps the device out of later scans until SqliteStoreEvents clears it, giving one event per
    // silence.
    Statement mark(db, "UPDATE device_states SET silent = 1 WHERE login = ?1", error);
    if (!mark.s) return 0;
    for (const Event& e : *out) {
        SqliteUse use(mark.s);
        if (!BindText(mark.s, 1, e.login)) return Fail(db, "binding a login", error);
        if (sqlite3_step(mark.s) != SQLITE_DONE) return Fail(db, "marking a device silent", error);
    }
    return InsertEvents(db, out, error);
}

int SqliteListZones(sqlite3* db, std::vector<Zone>* out, std::string* error) {
    out->clear();
    Statement list(db, "SELECT id, name, geometry, logins, speed_limit_kn, created_ms FROM zones ORDER BY name", error);
    if (!list.s) return 0;
    for (;;) {
        int rc = sqlite3_step(list.s);
        if (rc == SQLITE_DONE) return 1;
        if (rc != SQLITE_ROW) return Fail(db, "reading the zones", error);
        std::string logins = ColumnText(list.s, 3);
        Zone zone;
        // A NULL logins column is passed as a null pointer, to keep it apart from a stored list.
        // One zone that cannot be rebuilt fails the whole listing.
        if (!ZoneFromColumns(sqlite3_column_int64(list.s, 0), ColumnText(list.s, 1), ColumnText(list.s, 2),
                             sqlite3_column_type(list.s, 3) == SQLITE_NULL ? nullptr : &logins,
                             sqlite3_column_double(list.s, 4), sqlite3_column_int64(list.s, 5), &zone, error)) {
            return 0;
        }
        out->push_back(std::move(zone));
    }
}

int SqliteReadEvents(sqlite3* db, const EventQuery& query, std::vector<Event>* out, std::string* error) {
    out->clear();
    // Paged by the key (at_ms, id) as positions are; an empty kind is every
    // kind. With a login, the (login, at_ms, id) index.
    Statement read(db,
                   query.login.empty()
                       ? "SELECT id, login, kind, zone_id, zone_name, at_ms, latitude, longitude, speed, position_id "
                         "FROM events WHERE at_ms >= ?1 AND at_ms < ?2 AND (at_ms, id) > (?3, ?4) "
                         "AND ?5 = '' AND (?6 = '' OR kind = ?6) ORDER BY at_ms, id LIMIT ?7"
                       : "SELECT id, login, kind, zone_id, zone_name, at_ms, latitude, longitude, speed, position_id "
                         "FROM events WHERE login = ?5 AND at_ms >= ?1 AND at_ms < ?2 AND (at_ms, id) > (?3, ?4) "
                         "AND (?6 = '' OR kind = ?6) ORDER BY at_ms, id LIMIT ?7",
                   error);
    if (!read.s) return 0;
    // Both SELECTs number their parameters alike, so one set of binds serves either. The time
    // range includes fromMs and excludes toMs. The page starts strictly after (afterMs, afterId):
    // after (500, 7), an event at 500 with id 8 comes next, so events sharing a time are neither
    // skipped nor repeated. The limit is capped because a larger size_t would turn negative in the
    // cast, and SQLite takes a negative LIMIT as no limit.
    if (!BindInt64(read.s, 1, query.fromMs) || !BindInt64(read.s, 2, query.toMs) ||
        !BindInt64(read.s, 3, query.afterMs) || !BindInt64(read.s, 4, query.afterId) ||
        !BindText(read.s, 5, query.login) || !BindText(read.s, 6, query.kind) ||
        !BindInt64(read.s, 7, static_cast<int64_t>(std::min<size_t>(query.limit, std::numeric_limits<int64_t>::max())))) {
        return Fail(db, "binding the events' query", error);
    }
    for (;;) {
        int rc = sqlite3_step(read.s);
        if (rc == SQLITE_DONE) return 1;
        if (rc != SQLITE_ROW) return Fail(db, "reading events", error);
        out->push_back(ReadEvent(read.s));
    }
}
