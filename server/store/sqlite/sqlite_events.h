// Zones and events on the SQLite store: the statements, on a connection the
// caller holds (the writer, inside its transaction, or a reader).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/store/store.h"

// The zones as of the zones_version last read, kept by the writer between
// commits so that the zones are read again only after a change.
struct SqliteZoneCache {
    ZoneSet set;
};

// In the append's transaction, after its positions are inserted: decides
// their events against each device's stored state, stores the events and
// the new states, and gives the events (with their ids) in `events`.
int SqliteStoreEvents(sqlite3* db, SqliteZoneCache* cache, const EventOptions& options,
                      const std::vector<Position>& positions, std::vector<Event>* events, std::string* error);
// Each in the caller's write transaction.
int SqliteInsertZone(sqlite3* db, Zone* zone, std::string* error);
int SqliteDeleteZone(sqlite3* db, const std::string& name, int* found, std::string* error);
int SqliteMarkSilent(sqlite3* db, int64_t nowMs, const EventOptions& options, std::vector<Event>* out,
                     std::string* error);
// Reads, on any connection.
int SqliteListZones(sqlite3* db, std::vector<Zone>* out, std::string* error);
int SqliteReadEvents(sqlite3* db, const EventQuery& query, std::vector<Event>* out, std::string* error);
