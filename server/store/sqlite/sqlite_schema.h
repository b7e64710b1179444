// The SQLite store's schema as a list of steps: step N takes a store from
// version N-1 to version N. A new store gets every step, an older one the
// steps it lacks (only when asked to migrate).
#pragma once

#include <sqlite3.h>

#include <string>

// Brings the store on `db` to the current version (see OpenStore for the
// rules); `version` gets the version it is at afterwards.
int SqlitePrepareSchema(sqlite3* db, const std::string& path, int migrate, int* version, std::string* error);

// Creates a new store at `path` holding only the steps up to `version`, as
// an older vestrel-server left it; for tests of the upgrade.
int SqliteCreateSchemaAt(const std::string& path, int version, std::string* error);
