// What store.cpp needs of each backend besides the methods of Store: its
// opener, and the call that tells the listener of a commit. Only store/
// includes this.
#pragma once

#include <string>
#include <vector>

#include "server/store/store.h"

// Tells the store's listener of committed positions. A backend calls it
// after each commit of its own (SQLite) or for each notification from the
// database (PostgreSQL, which also carries other instances' commits).
void NotifyPositionListener(Store* store, const std::vector<Position>& committed);

// Each backend's opener: the store on success, null (and error) otherwise.
// `migrate` as for OpenStore.
Store* OpenSqliteStore(const StoreLocation& location, int migrate, std::string* error);
Store* OpenPostgresStore(const StoreLocation& location, int migrate, std::string* error);
