// The PostgreSQL store's schema: the statements that build each version, in
// one list, and the check, creation and upgrade done when a store opens.
#pragma once

#include <libpq-fe.h>

#include <string>

// The version the steps below build; the same as CurrentSchemaVersion().
constexpr int kPostgresSchemaVersion = 6;

// Brings the database to kPostgresSchemaVersion in one transaction, under an
// advisory lock so that two instances starting together never both migrate:
// an empty database is created at the current version; an older one is
// upgraded when `migrate` is 1 and refused otherwise; a newer one is
// refused. `version` gets the version found in (or given to) the store.
int PostgresPrepareSchema(PGconn* conn, int migrate, int* version, std::string* error);

// Creates the schema of `version` (1..kPostgresSchemaVersion) on an empty
// database by applying only the steps up to it; for tests that need a store
// of an older version.
int PostgresCreateSchemaAt(PGconn* conn, int version, std::string* error);
