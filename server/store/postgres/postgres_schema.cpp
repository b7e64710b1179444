/*
 * Creates the store's tables and brings an older store up to the current schema version.
 * PostgresPrepareSchema opens a transaction, takes the schema lock, reads the version found, and
 * then refuses, upgrades or leaves the store as it is. The steps and the new version number are
 * committed together, so a failure on the way leaves the store at its old version.
 * PostgresCreateSchemaAt builds a store at a chosen version from nothing, using the same steps.
 */
#include "server/store/postgres/postgres_schema.h"

#include "server/store/postgres/postgres_connection.h"

namespace {

// Step n turns a store of version n - 1 (none for step 1) into version n.
// A step never changes once released; a new version adds a step.
const char* const kStep1[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE accounts (login TEXT PRIMARY KEY, password_hash TEXT NOT NULL,"
    " locked INTEGER NOT NULL DEFAULT 0, created_ms BIGINT NOT NULL)",
    "CREATE TABLE positions (id BIGSERIAL PRIMARY KEY, login TEXT NOT NULL, received_ms BIGINT NOT NULL,"
    " latitude DOUBLE PRECISION NOT NULL, longitude DOUBLE PRECISION NOT NULL,"
    " speed DOUBLE PRECISION NOT NULL, address TEXT NOT NULL)",
    "CREATE INDEX positions_by_login ON positions (login, received_ms, id)",
    "CREATE INDEX positions_by_time ON positions (received_ms, id)",
    "CREATE TABLE login_failures (login TEXT NOT NULL, address TEXT NOT NULL, at_ms BIGINT NOT NULL)",
    "CREATE INDEX login_failures_by_key ON login_failures (login, address, at_ms)",
    "CREATE TABLE address_locks (login TEXT NOT NULL, address TEXT NOT NULL, until_ms BIGINT NOT NULL,"
    " PRIMARY KEY (login, address))",
    nullptr,
};
// The closing nullptr ends the list for ApplySteps. Columns added to a table that may hold rows
// need a default to be NOT NULL; existing accounts get admin 0.
const char* const kStep2[] = {
    "ALTER TABLE accounts ADD COLUMN admin INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE sessions (token_digest TEXT PRIMARY KEY, login TEXT NOT NULL, expires_ms BIGINT NOT NULL)",
    nullptr,
};
// Accounts that exist when this step runs take these defaults: interval_s 30, south 0 and west 0.
const char* const kStep3[] = {
    "ALTER TABLE accounts ADD COLUMN interval_s INTEGER NOT NULL DEFAULT 30",
    "ALTER TABLE accounts ADD COLUMN south INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE accounts ADD COLUMN west INTEGER NOT NULL DEFAULT 0",
    nullptr,
};
// Zones, events and each device's state between reports (see the SQLite
// step for what zones_version is for).
const char* const kStep4[] = {
    "CREATE TABLE zones (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, shape TEXT NOT NULL,"
    " geometry TEXT NOT NULL, logins TEXT, speed_limit_kn DOUBLE PRECISION,"
    " min_lat DOUBLE PRECISION NOT NULL, max_lat DOUBLE PRECISION NOT NULL,"
    " min_lon DOUBLE PRECISION NOT NULL, max_lon DOUBLE PRECISION NOT NULL, created_ms BIGINT NOT NULL)",
    "CREATE TABLE zones_version (version BIGINT NOT NULL)",
    "INSERT INTO zones_version (version) VALUES (0)",
    "CREATE TABLE events (id BIGSERIAL PRIMARY KEY, login TEXT NOT NULL, kind TEXT NOT NULL, zone_id BIGINT,"
    " zone_name TEXT, at_ms BIGINT NOT NULL, latitude DOUBLE PRECISION, longitude DOUBLE PRECISION,"
    " speed DOUBLE PRECISION, position_id BIGINT)",
    "CREATE INDEX events_by_time ON events (at_ms, id)",
    "CREATE INDEX events_by_login ON events (login, at_ms, id)",
    "CREATE TABLE device_states (login TEXT PRIMARY KEY, last_ms BIGINT NOT NULL,"
    " silent INTEGER NOT NULL DEFAULT 0, overspeed INTEGER NOT NULL DEFAULT 0, zones TEXT NOT NULL DEFAULT '')",
    nullptr,
};
// Webhooks and their outbox, filled by a trigger on events (see the SQLite
// step).
const char* const kStep5[] = {
    "CREATE TABLE hooks (id BIGSERIAL PRIMARY KEY, url TEXT NOT NULL, kinds TEXT, secret TEXT,"
    " created_ms BIGINT NOT NULL, last_success_ms BIGINT, last_error TEXT, last_error_ms BIGINT)",
    "CREATE TABLE hook_outbox (hook_id BIGINT NOT NULL, event_id BIGINT NOT NULL, login TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0, next_attempt_ms BIGINT NOT NULL, last_error TEXT,"
    " PRIMARY KEY (hook_id, event_id))",
    "CREATE INDEX hook_outbox_by_device ON hook_outbox (hook_id, login, event_id)",
    "CREATE FUNCTION vestrel_events_to_hooks() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO hook_outbox (hook_id, event_id, login, next_attempt_ms)"
    " SELECT id, NEW.id, NEW.login, 0 FROM hooks"
    " WHERE kinds IS NULL OR strpos(',' || kinds || ',', ',' || NEW.kind || ',') > 0;"
    " RETURN NULL; END $$",
    "CREATE TRIGGER events_to_hooks AFTER INSERT ON events FOR EACH ROW EXECUTE FUNCTION vestrel_events_to_hooks()",
    nullptr,
};
// The SQLite store's positions moved into login order at this version;
// PostgreSQL's table and its (login, received_ms, id) index stay as they
// are, so only the version number moves.
const char* const kStep6[] = {nullptr};
// Step n is at index n - 1, so the order here is the order of versions.
const char* const* const kSteps[] = {kStep1, kStep2, kStep3, kStep4, kStep5, kStep6};
// A new step and a higher kPostgresSchemaVersion must come together, or the build stops here. A
// step without statements still needs its entry, as kStep6 has.
static_assert(sizeof kSteps / sizeof kSteps[0] == kPostgresSchemaVersion, "one step per schema version");

// The advisory lock that serialises schema changes across instances (two
// keys: the store's own class, 0 for the schema).
const char* const kLockSchema = "SELECT pg_advisory_xact_lock(1447383892, 0)";

// Runs the steps after `from` up to and including `to`. From 4 to 6 it runs the five statements of
// kStep5 and then none for kStep6; with `from` equal to `to` it does nothing. It neither opens a
// transaction nor records the version: both are the caller's part.
int ApplySteps(PGconn* conn, int from, int to, std::string* error) {
    for (int step = from + 1; step <= to; ++step) {
        for (const char* const* sql = kSteps[step - 1]; *sql; ++sql) {
            if (!PostgresCommand(conn, *sql, error)) return 0;
        }
    }
    return 1;
}

// `version` gets 0 when the database holds no store yet.
int ReadVersion(PGconn* conn, int* version, std::string* error) {
    // to_regclass gives NULL for a table that does not exist. Selecting from the missing table
    // instead would be an error, and would fail the transaction in which the steps are to run
    // next.
    PGresult* exists =
        PostgresRun(conn, "SELECT to_regclass('schema_version') IS NOT NULL", PostgresParams(), PGRES_TUPLES_OK, error);
    if (!exists) return 0;
    int found = PostgresGetText(exists, 0, 0) == "t";
    PQclear(exists);
    if (!found) {
        *version = 0;
        return 1;
    }
    PGresult* rows = PostgresRun(conn, "SELECT version FROM schema_version", PostgresParams(), PGRES_TUPLES_OK, error);
    if (!rows) return 0;
    int count = PQntuples(rows);
    // 0 is kept for "no store", so a table that exists must hold exactly one row with a version of
    // at least 1. An empty table or a second row is an error rather than a guess, since running
    // steps from a wrong version would fail or damage the store.
    int64_t value = count == 1 ? PostgresGetInteger(rows, 0, 0) : 0;
    PQclear(rows);
    if (count != 1 || value < 1) {
        PostgresSetError(error,
                         "PostgreSQL: schema_version must hold one version, found " + std::to_string(count) + " rows");
        return 0;
    }
    *version = static_cast<int>(value);
    return 1;
}

// Step 1 creates schema_version without a row, so a new store needs an INSERT; an UPDATE would
// change nothing there and still succeed. An older store has its one row, and a second INSERT
// would make ReadVersion refuse it.
int WriteVersion(PGconn* conn, int old, int version, std::string* error) {
    PostgresParams params;
    PostgresInteger(&params, version);
    const char* sql =
        old == 0 ? "INSERT INTO schema_version (version) VALUES ($1)" : "UPDATE schema_version SET version = $1";
    PGresult* result = PostgresRun(conn, sql, params, PGRES_COMMAND_OK, error);
    if (!result) return 0;
    PQclear(result);
    return 1;
}

// Ends a failed attempt so that the connection is not left inside a transaction. The ROLLBACK's
// own error goes to a local string, keeping the first error for the caller.
void Abandon(PGconn* conn) {
    std::string ignored;
    // After a COMMIT that failed on the server the transaction may already be over; the status
    // check then skips a needless ROLLBACK.
    if (PQtransactionStatus(conn) != PQTRANS_IDLE) PostgresCommand(conn, "ROLLBACK", &ignored);
}

}  // namespace

// A database without a store is set up whatever `migrate` says; the flag matters only for a store
// of an older version. With version 3 found and `migrate` set, steps 4 to 6 run; without it the
// call fails and changes nothing. `version` is written only on success.
int PostgresPrepareSchema(PGconn* conn, int migrate, int* version, std::string* error) {
    if (!PostgresCommand(conn, "BEGIN", error)) return 0;
    // Taken before the version is read: a second instance starting at the same moment waits here,
    // then finds the finished schema instead of creating the tables again. The lock goes with the
    // transaction, at COMMIT or ROLLBACK.
    PGresult* locked = PostgresRun(conn, kLockSchema, PostgresParams(), PGRES_TUPLES_OK, error);
    if (!locked) {
        Abandon(conn);
        return 0;
    }
    PQclear(locked);
    int found = 0;
    if (!ReadVersion(conn, &found, error)) {
        Abandon(conn);
        return 0;
    }
    // Steps only lead upwards, so a store from a newer program cannot be brought back and is left
    // untouched.
    if (found > kPostgresSchemaVersion) {
        Abandon(conn);
        PostgresSetError(error, "the store's schema is version " + std::to_string(found) +
                                    ", newer than this program's " + std::to_string(kPostgresSchemaVersion) +
                                    "; use a newer vestrel-server");
        return 0;
    }
    if (found > 0 && found < kPostgresSchemaVersion && !migrate) {
        Abandon(conn);
        PostgresSetError(error, "the store's schema is version " + std::to_string(found) +
                                    ", older than this program's " + std::to_string(kPostgresSchemaVersion) +
                                    "; run `vestrel-server migrate` to upgrade it");
        return 0;
    }
    // PostgreSQL rolls back table and index changes like any others, so a failing step also undoes
    // the ones before it in this run.
    if (found < kPostgresSchemaVersion) {
        if (!ApplySteps(conn, found, kPostgresSchemaVersion, error) ||
            !WriteVersion(conn, found, kPostgresSchemaVersion, error)) {
            Abandon(conn);
            return 0;
        }
    }
    // Reached as well when the store was already current; the COMMIT then only ends the
    // transaction and frees the lock.
    if (!PostgresCommand(conn, "COMMIT", error)) {
        Abandon(conn);
        return 0;
    }
    *version = kPostgresSchemaVersion;
    return 1;
}

// Expects a database without a store: step 1 creates schema_version plainly, so an existing one
// makes it fail and everything is rolled back. A store made at version 3 can later be upgraded by
// PostgresPrepareSchema with `migrate` set.
int PostgresCreateSchemaAt(PGconn* conn, int version, std::string* error) {
    // Keeps ApplySteps within kSteps, and rules out 0, which would write to a table no step had
    // created.
    if (version < 1 || version > kPostgresSchemaVersion) {
        PostgresSetError(error, "no schema version " + std::to_string(version));
        return 0;
    }
    if (!PostgresCommand(conn, "BEGIN", error)) return 0;
    // The order counts: the steps create the table that WriteVersion fills, and the passed 0 makes
    // it INSERT. The first failure skips the rest, COMMIT included.
    if (!ApplySteps(conn, 0, version, error) || !WriteVersion(conn, 0, version, error) ||
        !PostgresCommand(conn, "COMMIT", error)) {
        Abandon(conn);
        return 0;
    }
    return 1;
}
