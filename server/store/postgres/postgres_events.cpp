/*
 * Stores zones, and the events drawn from position reports and from silence, inside a transaction
 * the caller opens and commits. An append makes four calls in order: PostgresQueueStateReads fills
 * the first batch, PostgresDecideEvents turns its results into events and new states,
 * PostgresQueueStateWrites fills the second batch, and PostgresTakeEventIds copies the new ids
 * back. PostgresEventSteps carries the result indices and the device states from one call to the
 * next. Adding or deleting a zone raises zones_version in the same transaction, and that tells a
 * PostgresZoneCache to read its zones again.
 */
#include "server/store/postgres/postgres_events.h"

#include <algorithm>
#include <utility>

#include "server/store/postgres/postgres_connection.h"
#include "server/store/store_backend.h"
#include "text/clock.h"

namespace {

// The advisory lock of the silence sweep (the store's class, 1).
const char* const kLockSilence = "SELECT pg_try_advisory_xact_lock(1447383892, 1)";
// Rows per INSERT of events (the arrays have no limit of parameters, but
// one statement's size is kept modest).
constexpr size_t kEventsPerInsert = 2000;

// On success the caller owns `*out` and must PQclear it; on failure there is nothing to free.
int Run(PGconn* conn, const char* sql, const PostgresParams& params, ExecStatusType expected, PGresult** out,
        std::string* error) {
    // Refused before anything is sent, so an unstorable text does not put the caller's open
    // transaction into the failed state that a server error would.
    if (params.unstorable) return PostgresRefuseUnstorable(error);
    *out = PostgresRunPrepared(conn, sql, params, expected, error);
    return *out != nullptr;
}

// For statements that return no rows. `changed` may be null when the caller has no use for the row
// count.
int Command(PGconn* conn, const char* sql, const PostgresParams& params, int64_t* changed, std::string* error) {
    PGresult* result = nullptr;
    if (!Run(conn, sql, params, PGRES_COMMAND_OK, &result, error)) return 0;
    if (changed) *changed = PostgresGetCount(result);
    PQclear(result);
    return 1;
}

// The nine arrays are zipped by unnest, so entry i of each makes row i. The INSERT sits in a WITH
// so that the outer SELECT can both return the new ids and call pg_notify once per row; the
// statement therefore yields tuples, not a plain command status.
const char* const kInsertEvents =
    "WITH added AS (INSERT INTO events (login, kind, zone_id, zone_name, at_ms, latitude, longitude,"
    " speed, position_id) SELECT * FROM unnest($1::text[], $2::text[], $3::bigint[], $4::text[],"
    " $5::bigint[], $6::float8[], $7::float8[], $8::float8[], $9::bigint[]) RETURNING id)"
    " SELECT id, pg_notify('" kPostgresEventChannel "', id::text) FROM added";

// The parameters of kInsertEvents for events [first, end).
PostgresParams EventRows(const std::vector<Event>& events, size_t first, size_t end) {
    // All nine arrays get one entry per event, with SQL NULL where a value is absent; skipping an
    // entry instead would shift later events' values onto the wrong rows. An event with zoneId 0
    // and no fix gets NULL for zone_id, zone_name, latitude, longitude, speed and position_id,
    // which PostgresReadEvent turns back into 0 and hasFix 0.
    PostgresArray login, kind, zoneId, zoneName, at, lat, lon, speed, position;
    for (size_t i = first; i < end; ++i) {
        const Event& e = events[i];
        login.Add(e.login);
        kind.Add(e.kind);
        zoneId.AddNumber(e.zoneId ? std::to_string(e.zoneId) : "NULL");
        zoneName.Add(e.zoneId ? &e.zoneName : nullptr);
        at.AddNumber(std::to_string(e.atMs));
        lat.AddNumber(e.hasFix ? PostgresFormatReal(e.latitude) : "NULL");
        lon.AddNumber(e.hasFix ? PostgresFormatReal(e.longitude) : "NULL");
        speed.AddNumber(e.hasFix ? PostgresFormatReal(e.speed) : "NULL");
        position.AddNumber(e.hasFix && e.positionId ? std::to_string(e.positionId) : "NULL");
    }
    PostgresParams params;
    // This order is the order of $1 to $9 in kInsertEvents; the two must change together.
    for (const PostgresArray* a : {&login, &kind, &zoneId, &zoneName, &at, &lat, &lon, &speed, &position}) {
        PostgresText(&params, a->Done());
    }
    return params;
}

// Ids are drawn in the order the rows are inserted, which is the arrays'
// order: sorted, they are the events' ids in turn. Each is announced at
// COMMIT (to every instance's listener), and only if the COMMIT succeeds.
int TakeEventIds(const PGresult* result, std::vector<Event>* events, size_t first, size_t end, std::string* error) {
    std::vector<int64_t> ids;
    for (int row = 0; row < PQntuples(result); ++row) ids.push_back(PostgresGetInteger(result, row, 0));
    // Checked before the ids are handed out, since the loop below indexes `ids` by the event's
    // place in the range.
    if (ids.size() != end - first) {
        PostgresSetError(error, "PostgreSQL: the events' insert returned another count of rows");
        return 0;
    }
    // RETURNING promises no order, hence the sort. With first 2000 and end 2003, returned ids 12,
    // 10, 11 become 10, 11, 12 and go to events 2000, 2001 and 2002.
    std::sort(ids.begin(), ids.end());
    for (size_t i = first; i < end; ++i) (*events)[i].id = ids[i - first];
    return 1;
}

int InsertEvents(PGconn* conn, std::vector<Event>* events, std::string* error) {
    // 4500 events go out as [0, 2000), [2000, 4000) and [4000, 4500); an empty list sends nothing
    // and succeeds. A failure in a later group leaves the earlier groups' rows to the caller's
    // rollback.
    for (size_t first = 0; first < events->size(); first += kEventsPerInsert) {
        size_t end = std::min(events->size(), first + kEventsPerInsert);
        PGresult* result = nullptr;
        if (!Run(conn, kInsertEvents, EventRows(*events, first, end), PGRES_TUPLES_OK, &result, error)) return 0;
        const int ok = TakeEventIds(result, events, first, end, error);
        PQclear(result);
        if (!ok) return 0;
    }
    return 1;
}

// Must run in the transaction that changed the zones, so that both become visible at the same
// COMMIT. The UPDATE also holds the version row until then, making a second zone change wait its
// turn here.
int BumpZonesVersion(PGconn* conn, std::string* error) {
    return PostgresCommand(conn, "UPDATE zones_version SET version = version + 1", error);
}

// Reads the zones again when `version` (zones_version's, as this
// transaction sees it) is not the one they were last read at.
int FreshZones(PGconn* conn, PostgresZoneCache* cache, const PGresult* version, std::string* error) {
    // Step 4 of the schema puts one row in zones_version; any other count is treated as version
    // -1.
    int64_t now = PQntuples(version) == 1 ? PostgresGetInteger(version, 0, 0) : -1;
    // Held across the query, so threads sharing this cache wait for one reload instead of each
    // starting their own.
    std::lock_guard<std::mutex> hold(cache->lock);
    if (now == cache->set.version) return 1;
    // Listed into a local vector first: if the query or a row fails, the cached set and its
    // version stay as they were and the next call tries again.
    std::vector<Zone> zones;
    if (!PostgresListZones(conn, &zones, error)) return 0;
    BuildZoneSet(std::move(zones), now, &cache->set);
    return 1;
}

}  // namespace

// Reads columns by position, so the SELECT must list them exactly as POSTGRES_EVENT_COLUMNS does.
Event PostgresReadEvent(const PGresult* r, int row) {
    Event e;
    e.id = PostgresGetInteger(r, row, 0);
    e.login = PostgresGetText(r, row, 1);
    e.kind = PostgresGetText(r, row, 2);
    e.zoneId = PQgetisnull(r, row, 3) ? 0 : PostgresGetInteger(r, row, 3);
    e.zoneName = PostgresGetText(r, row, 4);
    e.atMs = PostgresGetInteger(r, row, 5);
    // The latitude stands for the whole fix: EventRows writes latitude, longitude and speed
    // together or leaves all three NULL.
    e.hasFix = !PQgetisnull(r, row, 6);
    if (e.hasFix) {
        e.latitude = PostgresGetReal(r, row, 6);
        e.longitude = PostgresGetReal(r, row, 7);
        e.speed = PostgresGetReal(r, row, 8);
    }
    e.positionId = PQgetisnull(r, row, 9) ? 0 : PostgresGetInteger(r, row, 9);
    return e;
}

// Queues three statements whose order matters: the version, the rows for logins not seen before,
// then the locking read. Nothing is sent here; the caller runs the batch and passes its results to
// PostgresDecideEvents.
void PostgresQueueStateReads(PGconn* conn, PostgresBatch* batch, const std::vector<Position>& positions,
                             PostgresEventSteps* steps) {
    PostgresArray loginArray;
    for (const std::string& login : LoginsOf(positions)) loginArray.Add(login);
    PostgresParams byLogin;
    PostgresText(&byLogin, loginArray.Done());
    // The count before an add is the index that statement's result will have. In an empty batch
    // versionAt would be 0 and statesAt 2, the INSERT between them taking 1; counting from the
    // batch keeps this right when the caller has queued statements before.
    steps->versionAt = batch->statements;
    PostgresBatchAdd(conn, batch, "SELECT version FROM zones_version", PostgresParams(), PGRES_TUPLES_OK);
    // A device's first report makes its row (last_ms -1: never reported),
    // so that the lock below holds it too.
    PostgresBatchAdd(conn, batch,
                     "INSERT INTO device_states (login, last_ms) SELECT unnest($1::text[]), -1 ON CONFLICT DO NOTHING",
                     byLogin, PGRES_COMMAND_OK);
    // This statement and the states' UPDATE are planned for each group's own
    // logins: a generic plan, made without knowing how few they are, read
    // the whole table (a sequential scan, a hash join) every time.
    steps->statesAt = batch->statements;
    // The row locks last until the transaction ends, so no other append can change these states
    // between this read and the UPDATE in the second batch.
    PostgresBatchAdd(conn, batch,
                     "SELECT login, last_ms, silent, overspeed, zones FROM device_states WHERE login = ANY($1::text[])"
                     " ORDER BY login FOR UPDATE",
                     byLogin, PGRES_TUPLES_OK, 0);
}

// Needs the results of a first batch that succeeded, as it reads them by the indices in `steps`.
// It may itself query the zones, which is why the connection must be out of pipeline mode.
int PostgresDecideEvents(PGconn* conn, PostgresZoneCache* cache, const EventOptions& options,
                         const std::vector<Position>& positions, const std::vector<PGresult*>& results,
                         PostgresEventSteps* steps, std::vector<Event>* events, std::string* error) {
    events->clear();
    if (!FreshZones(conn, cache, results[steps->versionAt], error)) return 0;
    const PGresult* rows = results[steps->statesAt];
    std::vector<std::pair<std::string, DeviceState>>& states = steps->states;
    states.clear();
    for (int row = 0; row < PQntuples(rows); ++row) {
        DeviceState state;
        state.lastMs = PostgresGetInteger(rows, row, 1);
        // The -1 that the first batch inserts for a new login gives known = 0; a last_ms of 0 or
        // more means the device has reported before.
        state.known = state.lastMs >= 0;
        state.silent = static_cast<int>(PostgresGetInteger(rows, row, 2));
        state.overspeed = static_cast<int>(PostgresGetInteger(rows, row, 3));
        state.zones = ParseZoneIds(PostgresGetText(rows, row, 4));
        states.emplace_back(PostgresGetText(rows, row, 0), std::move(state));
    }
    // Taken again because FreshZones released it on return; the set must not be rebuilt by another
    // thread while the events are being decided from it.
    std::lock_guard<std::mutex> hold(cache->lock);
    // The states go in by pointer, and what they hold afterwards is what PostgresQueueStateWrites
    // stores.
    DecideBatch(cache->set, options, positions, &states, events);
    return 1;
}

// Writes back the states that PostgresDecideEvents left in `steps`. `silent` is set to 0 outright
// rather than taken from the state: a device that has just reported is not silent, and the next
// sweep may mark it again.
void PostgresQueueStateWrites(PGconn* conn, PostgresBatch* batch, const std::vector<Event>& events,
                              PostgresEventSteps* steps) {
    PostgresArray login, last, overspeed, zones;
    for (const auto& entry : steps->states) {
        login.Add(entry.first);
        last.AddNumber(std::to_string(entry.second.lastMs));
        overspeed.AddNumber(std::to_string(entry.second.overspeed));
        zones.Add(ZoneIdsText(entry.second.zones));
    }
    PostgresParams update;
    for (const PostgresArray* a : {&login, &last, &overspeed, &zones}) PostgresText(&update, a->Done());
    PostgresBatchAdd(conn, batch,
                     "UPDATE device_states d SET last_ms = u.last_ms, silent = 0, overspeed = u.overspeed, zones = u.zones"
                     " FROM unnest($1::text[], $2::bigint[], $3::int[], $4::text[]) AS u (login, last_ms, overspeed, zones)"
                     " WHERE d.login = u.login",
                     update, PGRES_COMMAND_OK, 0);
    // Index of the first events' INSERT; further groups follow it directly. With no events none is
    // queued, and PostgresTakeEventIds then looks at no result.
    steps->eventsAt = batch->statements;
    for (size_t first = 0; first < events.size(); first += kEventsPerInsert) {
        PostgresBatchAdd(conn, batch, kInsertEvents,
                         EventRows(events, first, std::min(events.size(), first + kEventsPerInsert)), PGRES_TUPLES_OK);
    }
}

int PostgresTakeEventIds(const std::vector<PGresult*>& results, const PostgresEventSteps& steps,
                         std::vector<Event>* events, std::string* error) {
    // Walks the same groups of kEventsPerInsert that PostgresQueueStateWrites queued, one result
    // for each. `events` must be the same list in the same order, or ids would land on the wrong
    // events.
    for (size_t first = 0, at = steps.eventsAt; first < events->size(); first += kEventsPerInsert, ++at) {
        if (!TakeEventIds(results[at], events, first, std::min(events->size(), first + kEventsPerInsert), error)) {
            return 0;
        }
    }
    return 1;
}

int PostgresInsertZone(PGconn* conn, Zone* zone, std::string* error) {
    const ZoneShape& s = zone->shape;
    // A creation time already set is kept; 0 is replaced by the current time, also in the caller's
    // zone.
    if (!zone->createdMs) zone->createdMs = WallClockMs();
    PostgresParams params;
    PostgresText(&params, zone->name);
    PostgresText(&params, s.circle ? "circle" : "polygon");
    PostgresText(&params, zone->geometry);
    // A zone for every login is sent as an empty text, which NULLIF stores as NULL;
    // PostgresListZones hands that NULL on as a null pointer. A speed limit of 0 or less takes the
    // same way and is read back as 0.
    PostgresText(&params, zone->everyLogin ? std::string() : LoginListJson(zone->logins));
    PostgresText(&params, zone->speedLimitKn > 0 ? PostgresFormatReal(zone->speedLimitKn) : std::string());
    PostgresReal(&params, s.minLat);
    PostgresReal(&params, s.maxLat);
    PostgresReal(&params, s.minLon);
    PostgresReal(&params, s.maxLon);
    PostgresInteger(&params, zone->createdMs);
    PGresult* result = nullptr;
    if (!Run(conn,
             "INSERT INTO zones (name, shape, geometry, logins, speed_limit_kn, min_lat, max_lat, min_lon, max_lon,"
             " created_ms) VALUES ($1, $2, $3, NULLIF($4, ''), NULLIF($5, '')::float8, $6::float8, $7::float8,"
             " $8::float8, $9::float8, $10::bigint) ON CONFLICT (name) DO NOTHING RETURNING id",
             params, PGRES_TUPLES_OK, &result, error)) {
        return 0;
    }
    // A taken name makes ON CONFLICT DO NOTHING return no row. That is told apart here without a
    // unique violation, which would have failed the caller's whole transaction.
    int added = PQntuples(result) == 1;
    if (added) zone->id = PostgresGetInteger(result, 0, 0);
    PQclear(result);
    if (!added) {
        PostgresSetError(error, "a zone named " + zone->name + " exists");
        return 0;
    }
    return BumpZonesVersion(conn, error);
}

// A missing zone is not an error: the call returns 1 with `found` 0.
int PostgresDeleteZone(PGconn* conn, const std::string& name, int* found, std::string* error) {
    *found = 0;
    PostgresParams params;
    PostgresText(&params, name);
    if (params.unstorable) return 1;  // no zone can have that name
    int64_t removed = 0;
    if (!Command(conn, "DELETE FROM zones WHERE name = $1", params, &removed, error)) return 0;
    *found = removed == 1;
    // The name is UNIQUE, so at most one row goes. When none did, the version stays put and no
    // cache reloads for nothing.
    return !*found || BumpZonesVersion(conn, error);
}

// Finds devices whose last report is too old, marks them and stores one event for each. Marking
// and inserting share the transaction, so a rollback undoes both and a later sweep finds the same
// devices again.
int PostgresMarkSilent(PGconn* conn, int64_t nowMs, const EventOptions& options, std::vector<Event>* out,
                       std::string* error) {
    out->clear();
    PGresult* locked = nullptr;
    if (!Run(conn, kLockSilence, PostgresParams(), PGRES_TUPLES_OK, &locked, error)) return 0;
    // A boolean arrives as "t" or "f" in text format. The lock was only tried, not waited for, and
    // is released when the transaction ends.
    int mine = PostgresGetText(locked, 0, 0) == "t";
    PQclear(locked);
    if (!mine) return 1;
    // A row a report is updating right now is passed over: that device is
    // not silent.
    PostgresParams params;
    // With nowMs 1000000, silentAfterMs 300000 and silenceSlackMs 10000 the bound is 690000: a
    // last_ms of 689999 is due, 690000 is not yet. Rows still at -1 are left out by the query, as
    // are devices already marked.
    PostgresInteger(&params, nowMs - options.silentAfterMs - options.silenceSlackMs);
    PGresult* due = nullptr;
    if (!Run(conn,
             "SELECT login, last_ms FROM device_states WHERE silent = 0 AND last_ms >= 0 AND last_ms < $1::bigint"
             " ORDER BY login FOR UPDATE SKIP LOCKED",
             params, PGRES_TUPLES_OK, &due, error)) {
        return 0;
    }
    PostgresArray logins;
    for (int row = 0; row < PQntuples(due); ++row) {
        out->push_back(SilentEvent(PostgresGetText(due, row, 0), PostgresGetInteger(due, row, 1), options));
        logins.Add(out->back().login);
    }
    PQclear(due);
    if (out->empty()) return 1;
    PostgresParams mark;
    PostgresText(&mark, logins.Done());
    return Command(conn, "UPDATE device_states SET silent = 1 WHERE login = ANY($1::text[])", mark, nullptr, error) &&
           InsertEvents(conn, out, error);
}

// Stops at the first row that ZoneFromColumns rejects and returns 0; `out` then holds the zones
// before it, so callers must not use it on failure.
int PostgresListZones(PGconn* conn, std::vector<Zone>* out, std::string* error) {
    out->clear();
    PGresult* rows = nullptr;
    if (!Run(conn,
             "SELECT id, name, geometry, logins, coalesce(speed_limit_kn, 0), created_ms FROM zones ORDER BY name",
             PostgresParams(), PGRES_TUPLES_OK, &rows, error)) {
        return 0;
    }
    int ok = 1;
    for (int row = 0; ok && row < PQntuples(rows); ++row) {
        std::string logins = PostgresGetText(rows, row, 3);
        Zone zone;
        ok = ZoneFromColumns(PostgresGetInteger(rows, row, 0), PostgresGetText(rows, row, 1),
                             PostgresGetText(rows, row, 2), PQgetisnull(rows, row, 3) ? nullptr : &logins,
                             PostgresGetReal(rows, row, 4), PostgresGetInteger(rows, row, 5), &zone, error);
        if (ok) out->push_back(std::move(zone));
    }
    PQclear(rows);
    return ok;
}

// Reads one page in (at_ms, id) order, fromMs included and toMs excluded. The caller continues
// from the last event it got: after (5000, 7) the next page may start with (5000, 8) or (5001, 3),
// so events sharing a time are neither repeated nor lost.
int PostgresReadEvents(PGconn* conn, const EventQuery& query, std::vector<Event>* out, std::string* error) {
    out->clear();
    PostgresParams params;
    PostgresInteger(&params, query.fromMs);
    PostgresInteger(&params, query.toMs);
    PostgresInteger(&params, query.afterMs);
    PostgresInteger(&params, query.afterId);
    PostgresText(&params, query.login);
    PostgresText(&params, query.kind);
    // Capped before the cast: a larger size_t would turn negative, and PostgreSQL rejects a
    // negative LIMIT.
    PostgresInteger(&params, static_cast<int64_t>(std::min<size_t>(query.limit, INT64_MAX)));
    if (params.unstorable) return 1;  // no event has such a login or kind
    PGresult* rows = nullptr;
    if (!Run(conn,
             "SELECT " POSTGRES_EVENT_COLUMNS " FROM events"
             " WHERE at_ms >= $1::bigint AND at_ms < $2::bigint AND (at_ms, id) > ($3::bigint, $4::bigint)"
             " AND ($5 = '' OR login = $5) AND ($6 = '' OR kind = $6) ORDER BY at_ms, id LIMIT $7::bigint",
             params, PGRES_TUPLES_OK, &rows, error)) {
        return 0;
    }
    for (int row = 0; row < PQntuples(rows); ++row) out->push_back(PostgresReadEvent(rows, row));
    PQclear(rows);
    return 1;
}
