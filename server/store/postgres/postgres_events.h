// Zones and events on the PostgreSQL store: the statements, each on a
// connection inside the caller's transaction.
#pragma once

#include <libpq-fe.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/postgres/postgres_connection.h"
#include "server/store/store.h"

// The channel each stored event's id is announced on, so that every
// instance's listener hears of it.
#define kPostgresEventChannel "vestrel_events"
// The columns PostgresReadEvents selects.
#define POSTGRES_EVENT_COLUMNS "id, login, kind, zone_id, zone_name, at_ms, latitude, longitude, speed, position_id"
Event PostgresReadEvent(const PGresult* result, int row);

// The zones as of the zones_version last read by this instance.
struct PostgresZoneCache {
    std::mutex lock;
    ZoneSet set;
};

// The events' part of an append's transaction, after its positions are
// inserted, in the append's two batches of statements. The first batch
// locks and reads each device's state (in login order, so two instances
// storing the same logins wait for each other instead of deadlocking) and
// the zones' version; then the events are decided here; the second batch
// stores them and the new states, before its COMMIT.
struct PostgresEventSteps {
    int versionAt = -1;  // the results' indices in the first batch
    int statesAt = -1;
    int eventsAt = -1;  // the first events' insert in the second
    std::vector<std::pair<std::string, DeviceState>> states;
};
void PostgresQueueStateReads(PGconn* conn, PostgresBatch* batch, const std::vector<Position>& positions,
                             PostgresEventSteps* steps);
// Between the batches (the connection out of pipeline mode): reads the
// zones again if their version moved, and decides.
int PostgresDecideEvents(PGconn* conn, PostgresZoneCache* cache, const EventOptions& options,
                         const std::vector<Position>& positions, const std::vector<PGresult*>& results,
                         PostgresEventSteps* steps, std::vector<Event>* events, std::string* error);
void PostgresQueueStateWrites(PGconn* conn, PostgresBatch* batch, const std::vector<Event>& events,
                              PostgresEventSteps* steps);
// The stored events' ids, from the second batch's results.
int PostgresTakeEventIds(const std::vector<PGresult*>& results, const PostgresEventSteps& steps,
                         std::vector<Event>* events, std::string* error);
int PostgresInsertZone(PGconn* conn, Zone* zone, std::string* error);
int PostgresDeleteZone(PGconn* conn, const std::string& name, int* found, std::string* error);
// Under a transaction-scoped advisory lock: an instance that finds it held
// stores nothing and succeeds, as the holder is doing the same.
int PostgresMarkSilent(PGconn* conn, int64_t nowMs, const EventOptions& options, std::vector<Event>* out,
                       std::string* error);
int PostgresListZones(PGconn* conn, std::vector<Zone>* out, std::string* error);
int PostgresReadEvents(PGconn* conn, const EventQuery& query, std::vector<Event>* out, std::string* error);
