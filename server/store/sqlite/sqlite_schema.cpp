#include "server/store/sqlite/sqlite_schema.h"

#include "server/store/sqlite/sqlite_connection.h"
#include "server/store/store.h"

namespace {

// Foreign keys are left off: positions outlive a deleted account when asked
// to, and the account calls remove failures, locks and sessions themselves.
const char* const kSteps[] = {
    // 1: accounts, positions, wrong-password counts and per-address locks.
    "CREATE TABLE schema_version(version INTEGER NOT NULL);"
    "INSERT INTO schema_version(version) VALUES (1);"
    "CREATE TABLE accounts("
    "  login TEXT PRIMARY KEY,"
    "  password_hash TEXT NOT NULL,"
    "  locked INTEGER NOT NULL DEFAULT 0,"
    "  created_ms INTEGER NOT NULL);"
    "CREATE TABLE positions("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  login TEXT NOT NULL,"
    "  received_ms INTEGER NOT NULL,"
    "  latitude DOUBLE,"
    "  longitude DOUBLE,"
    "  speed DOUBLE,"
    "  address TEXT NOT NULL);"
    "CREATE INDEX positions_login_time ON positions(login, received_ms, id);"
    "CREATE INDEX positions_time ON positions(received_ms, id);"
    "CREATE TABLE login_failures("
    "  login TEXT NOT NULL,"
    "  address TEXT NOT NULL,"
    "  at_ms INTEGER NOT NULL);"
    "CREATE INDEX login_failures_key ON login_failures(login, address, at_ms);"
    "CREATE TABLE address_locks("
    "  login TEXT NOT NULL,"
    "  address TEXT NOT NULL,"
    "  until_ms INTEGER NOT NULL,"
    "  PRIMARY KEY(login, address));",
    // 2: the web page's administrators and sessions.
    "ALTER TABLE accounts ADD COLUMN admin INTEGER NOT NULL DEFAULT 0;"
    "CREATE TABLE sessions("
    "  token_digest TEXT PRIMARY KEY,"
    "  login TEXT NOT NULL,"
    "  expires_ms INTEGER NOT NULL);"
    "CREATE INDEX sessions_login ON sessions(login);",
    // 3: each account's expected report interval and the hemisphere its
    // unsigned reports are taken in.
    "ALTER TABLE accounts ADD COLUMN interval_s INTEGER NOT NULL DEFAULT 30;"
    "ALTER TABLE accounts ADD COLUMN south INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE accounts ADD COLUMN west INTEGER NOT NULL DEFAULT 0;",
    // 4: zones, the events decided as reports are stored, and each device's
    // state between reports. zones_version grows with every zone change, so
    // a running server sees in its commit that its copy of the zones is old.
    "CREATE TABLE zones("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  name TEXT NOT NULL UNIQUE,"
    "  shape TEXT NOT NULL,"
    "  geometry TEXT NOT NULL,"
    "  logins TEXT,"
    "  speed_limit_kn DOUBLE,"
    "  min_lat DOUBLE NOT NULL,"
    "  max_lat DOUBLE NOT NULL,"
    "  min_lon DOUBLE NOT NULL,"
    "  max_lon DOUBLE NOT NULL,"
    "  created_ms INTEGER NOT NULL);"
    "CREATE TABLE zones_version(version INTEGER NOT NULL);"
    "INSERT INTO zones_version(version) VALUES (0);"
    "CREATE TABLE events("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  login TEXT NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  zone_id INTEGER,"
    "  zone_name TEXT,"
    "  at_ms INTEGER NOT NULL,"
    "  latitude DOUBLE,"
    "  longitude DOUBLE,"
    "  speed DOUBLE,"
    "  position_id INTEGER);"
    "CREATE INDEX events_time ON events(at_ms, id);"
    "CREATE INDEX events_login_time ON events(login, at_ms, id);"
    "CREATE TABLE device_states("
    "  login TEXT PRIMARY KEY,"
    "  last_ms INTEGER NOT NULL,"
    "  silent INTEGER NOT NULL DEFAULT 0,"
    "  overspeed INTEGER NOT NULL DEFAULT 0,"
    "  zones TEXT NOT NULL DEFAULT '');",
    // 5: webhooks and their outbox. The trigger puts each new event in the
    // outbox of every hook of its kind, in the event's own transaction, so
    // an event that is kept is also sent. The outbox keeps the event's login
    // for the per-device order of delivery.
    "CREATE TABLE hooks("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  url TEXT NOT NULL,"
    "  kinds TEXT,"
    "  secret TEXT,"
    "  created_ms INTEGER NOT NULL,"
    "  last_success_ms INTEGER,"
    "  last_error TEXT,"
    "  last_error_ms INTEGER);"
    "CREATE TABLE hook_outbox("
    "  hook_id INTEGER NOT NULL,"
    "  event_id INTEGER NOT NULL,"
    "  login TEXT NOT NULL,"
    "  attempts INTEGER NOT NULL DEFAULT 0,"
    "  next_attempt_ms INTEGER NOT NULL,"
    "  last_error TEXT,"
    "  PRIMARY KEY(hook_id, event_id));"
    "CREATE INDEX hook_outbox_device ON hook_outbox(hook_id, login, event_id);"
    "CREATE TRIGGER events_to_hooks AFTER INSERT ON events BEGIN"
    "  INSERT INTO hook_outbox(hook_id, event_id, login, next_attempt_ms)"
    "  SELECT id, NEW.id, NEW.login, 0 FROM hooks"
    "  WHERE kinds IS NULL OR instr(',' || kinds || ',', ',' || NEW.kind || ',') > 0;"
    " END;",
    // 6: positions kept in login order, taken in through a small table in
    // the order they come. A report written straight into a login-ordered
    // tree dirties a page of its own once the tree has more leaves than a
    // commit has reports; taken in at the end of positions_intake and moved
    // over in batches far larger than the number of logins, a leaf takes
    // many of its login's rows at once. positions_move says how far the
    // batch being moved has got: an intake row with an id up to batch_max_id
    // and a (login, received_ms, id) up to the moved_ columns is already in
    // positions_sorted and is read from there. The view `positions` reads
    // both as the one table they were, for anyone's own SQL.
    "CREATE TABLE positions_intake("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  login TEXT NOT NULL,"
    "  received_ms INTEGER NOT NULL,"
    "  latitude DOUBLE,"
    "  longitude DOUBLE,"
    "  speed DOUBLE,"
    "  address TEXT NOT NULL);"
    "CREATE INDEX positions_intake_time ON positions_intake(received_ms, id, login);"
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'positions_intake', max("
    "  coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'positions'), 0),"
    "  coalesce((SELECT max(id) FROM positions), 0));"
    "CREATE TABLE positions_sorted("
    "  login TEXT NOT NULL,"
    "  received_ms INTEGER NOT NULL,"
    "  id INTEGER NOT NULL,"
    "  latitude DOUBLE,"
    "  longitude DOUBLE,"
    "  speed DOUBLE,"
    "  address TEXT NOT NULL,"
    "  PRIMARY KEY(login, received_ms, id)) WITHOUT ROWID;"
    "INSERT INTO positions_sorted(login, received_ms, id, latitude, longitude, speed, address)"
    "  SELECT login, received_ms, id, latitude, longitude, speed, address FROM positions"
    "  ORDER BY login, received_ms, id;"
    "DROP TABLE positions;"
    "CREATE INDEX positions_sorted_time ON positions_sorted(received_ms, id);"
    "CREATE TABLE positions_move("
    "  batch_max_id INTEGER NOT NULL,"
    "  moved_login TEXT NOT NULL,"
    "  moved_ms INTEGER NOT NULL,"
    "  moved_id INTEGER NOT NULL);"
    "INSERT INTO positions_move VALUES (0, '', 0, 0);"
    "CREATE VIEW positions(id, login, received_ms, latitude, longitude, speed, address) AS"
    "  SELECT id, login, received_ms, latitude, longitude, speed, address FROM positions_sorted"
    "  UNION ALL"
    "  SELECT i.id, i.login, i.received_ms, i.latitude, i.longitude, i.speed, i.address"
    "  FROM positions_intake i, positions_move m"
    "  WHERE NOT (i.id <= m.batch_max_id AND (i.login, i.received_ms, i.id) <= (m.moved_login, m.moved_ms, "
    "m.moved_id));"
    "CREATE TRIGGER positions_insert INSTEAD OF INSERT ON positions BEGIN"
    "  INSERT INTO positions_intake(id, login, received_ms, latitude, longitude, speed, address)"
    "  VALUES (NEW.id, NEW.login, NEW.received_ms, NEW.latitude, NEW.longitude, NEW.speed, NEW.address);"
    " END;",
};
// Step N sits at index N-1, so the count is also the highest version the steps reach. A step added
// above needs CurrentSchemaVersion raised with it, or PrepareSqliteSchema refuses every store.
const int kStepCount = static_cast<int>(sizeof kSteps / sizeof kSteps[0]);

// `version` gets 0 for an empty database. A database that holds tables but
// no schema_version is someone else's and is refused.
int ReadVersion(sqlite3* db, const std::string& path, int* version, std::string* error) {
    sqlite3_stmt* tables = SqlitePrepare(db,
                                         "SELECT count(*), sum(name = 'schema_version') FROM sqlite_master "
                                         "WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                                         error);
    if (!tables) return 0;
    int64_t count = 0, ours = 0;
    int rc = sqlite3_step(tables);
    if (rc == SQLITE_ROW) {
        count = sqlite3_column_int64(tables, 0);
        ours = sqlite3_column_int64(tables, 1);
    } else {
        SqliteSetError(db, "reading the schema", error);
    }
    sqlite3_finalize(tables);
    if (rc != SQLITE_ROW) return 0;
    if (count == 0) {
        *version = 0;
        return 1;
    }
    if (!ours) {
        if (error) *error = path + " is an SQLite database but not a vestrel-server store";
        return 0;
    }
    sqlite3_stmt* read = SqlitePrepare(db, "SELECT version FROM schema_version", error);
    if (!read) return 0;
    rc = sqlite3_step(read);
    if (rc == SQLITE_ROW)
        *version = sqlite3_column_int(read, 0);
    else if (error)
        *error = path + ": the store's schema_version holds no version";
    sqlite3_finalize(read);
    return rc == SQLITE_ROW;
}

int ApplySteps(sqlite3* db, int from, int to, std::string* error) {
    for (int step = from + 1; step <= to; ++step) {
        if (!SqliteExec(db, kSteps[step - 1], error)) return 0;
    }
    sqlite3_stmt* set = SqlitePrepare(db, "UPDATE schema_version SET version = ?1", error);
    if (!set) return 0;
    sqlite3_bind_int(set, 1, to);
    int rc = sqlite3_step(set);
    if (rc != SQLITE_DONE) SqliteSetError(db, "setting the schema version", error);
    sqlite3_finalize(set);
    return rc == SQLITE_DONE;
}

// Version 0, an empty database, passes with or without `migrate`. With a current version of 2,
// version 1 passes only with `migrate` and version 3 is refused either way.
int CheckVersion(const std::string& path, int version, int migrate, std::string* error) {
    int current = CurrentSchemaVersion();
    if (version > current) {
        if (error) {
            *error = "the store " + path + " has schema version " + std::to_string(version) +
                     ", newer than this vestrel-server's " + std::to_string(current) +
                     "; it is never downgraded: use a newer vestrel-server";
        }
        return 0;
    }
    if (version > 0 && version < current && !migrate) {
        if (error) {
            *error = "the store " + path + " has schema version " + std::to_string(version) +
                     ", older than this vestrel-server's " + std::to_string(current) +
                     ": run `vestrel-server migrate` to upgrade it";
        }
        return 0;
    }
    return 1;
}

// Applies the steps from `from` to `to` in one transaction; a store that
// another process prepared meanwhile is taken as it is then.
int Upgrade(sqlite3* db, const std::string& path, int migrate, int to, int* version, std::string* error) {
    if (!SqliteExec(db, "BEGIN IMMEDIATE", error)) return 0;
    int from = 0;
    int ok = ReadVersion(db, path, &from, error) && CheckVersion(path, from, migrate, error);
    if (ok && from < to) ok = ApplySteps(db, from, to, error);
    if (ok) ok = SqliteExec(db, "COMMIT", error);
    if (!ok) {
        if (!sqlite3_get_autocommit(db)) SqliteExec(db, "ROLLBACK", nullptr);
        return 0;
    }
    *version = from < to ? to : from;
    return 1;
}

}  // namespace

int SqlitePrepareSchema(sqlite3* db, const std::string& path, int migrate, int* version, std::string* error) {
    // Read first without a write lock, so that opening a current store never
    // waits for (or needs the right to) a write.
    if (kStepCount != CurrentSchemaVersion()) {
        if (error) *error = "this vestrel-server's SQLite schema steps do not reach its schema version";
        return 0;
    }
    int found = 0;
    if (!ReadVersion(db, path, &found, error) || !CheckVersion(path, found, migrate, error)) return 0;
    if (found == kStepCount) {
        *version = found;
        return 1;
    }
    return Upgrade(db, path, migrate, kStepCount, version, error);
}

int SqliteCreateSchemaAt(const std::string& path, int version, std::string* error) {
    if (version < 1 || version > kStepCount) {
        if (error) *error = "no schema version " + std::to_string(version);
        return 0;
    }
    sqlite3* db = SqliteOpenConnection(path, 1, StoreLocation().sqliteBusyTimeoutMs, error);
    if (!db) return 0;
    int reached = 0;
    int ok = Upgrade(db, path, 1, version, &reached, error);
    SqliteCloseConnection(db);
    return ok;
}
