// What store.cpp needs of each backend besides the methods of Store: its
// opener, and the call that tells the listener of a commit. Only store/
// includes this.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/store/store.h"

// Tells the store's listener of committed positions. A backend calls it
// after each commit of its own (SQLite) or for each notification from the
// database (PostgreSQL, which also carries other instances' commits).
void NotifyPositionListener(Store* store, const std::vector<Position>& committed);

// Tells the store's event listener of committed events.
void NotifyEventListener(Store* store, const std::vector<Event>& committed);

// The zone of a stored row: its geometry and logins read back (0 with
// `error` for a row that does not read as a zone).
int ZoneFromColumns(int64_t id, const std::string& name, const std::string& geometry, const std::string* logins,
                    double speedLimitKn, int64_t createdMs, Zone* zone, std::string* error);
// The logins of `positions` in ascending order, each once.
std::vector<std::string> LoginsOf(const std::vector<Position>& positions);
// Decides the events of `positions` (in their order) against `states` (one
// for each login, read in the same transaction) and updates those.
void DecideBatch(const ZoneSet& zones, const EventOptions& options, const std::vector<Position>& positions,
                 std::vector<std::pair<std::string, DeviceState>>* states, std::vector<Event>* events);

// A store whose commit can leave the sync of its log to another thread
// (SQLite), so the next group commits while the last one syncs: 1 then.
inline int SyncsLogApart(Store* store) { return store->syncsLogApart(); }
// As AppendPositions, but not yet durable: only once a SyncLog that began
// after this returned has returned 1 may its reports be acknowledged.
inline int AppendPositionsUnsynced(Store* store, std::vector<Position>* positions, std::string* error) {
    return store->appendPositionsUnsynced(positions, error);
}
// Makes every commit that returned before this call began durable; may run
// on another thread beside the next AppendPositionsUnsynced.
inline int SyncLog(Store* store, std::string* error) { return store->syncLog(error); }

// Each backend's opener: the store on success, null (and error) otherwise.
// `migrate` as for OpenStore.
Store* OpenSqliteStore(const StoreLocation& location, int migrate, std::string* error);
Store* OpenPostgresStore(const StoreLocation& location, int migrate, std::string* error);
