// The SQLite store: one file in WAL mode. One writer connection, used under
// a lock by the group commit thread and the rare account writes; a small
// pool of reader connections, so a read never waits for a commit and a
// commit never waits for a read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/store/sqlite/sqlite_connection.h"
#include "server/store/sqlite/sqlite_events.h"
#include "server/store/sqlite/sqlite_intake.h"
#include "server/store/sqlite/sqlite_schema.h"
#include "server/store/store_backend.h"
#include "text/clock.h"

namespace {

// Each name is the index of its SQL text in kWriterSql and of its prepared statement in
// writer.statements. Both are filled by position, so a name added or moved here needs its string
// added or moved to the same place there; otherwise a method would run its neighbour's SQL.
enum WriterStatement {
    kBegin,
    kCommit,
    kRollback,
    kInsertPosition,
    kAddAccount,
    kSetHash,
    kSetLocked,
    kDeleteAccount,
    kDeleteFailuresOf,
    kDeleteLocksOf,
    kDeleteSessionsOf,
    kDeletePositionsOf,
    kDeleteIntakeOf,
    kDeleteStateOf,
    kOldestAll,
    kOldestOfLogin,
    kDeleteSortedRow,
    kPurgeIntakeAll,
    kPurgeIntakeLogin,
    kPruneFailures,
    kInsertFailure,
    kCountFailures,
    kSetAddressLock,
    kAddSession,
    kDeleteSession,
    kExpireSessions,
    kExpireFailures,
    kExpireLocks,
    kSetSettings,
    kAddHook,
    kDeleteHook,
    kDeleteHookOutbox,
    kLeaseHookDelivery,
    kRemoveHookDelivery,
    kRetryHookDelivery,
    kHookSucceeded,
    kHookFailed,
    // Stays last: it is the number of statements above it, which sizes kWriterSql and ends the
    // loop that prepares them in OpenSqliteStore.
    kWriterStatementCount
};

// An intake row not yet moved into positions_sorted (`i` the intake, `m`
// positions_move).
#define INTAKE_VISIBLE \
    "AND NOT (i.id <= m.batch_max_id AND (i.login, i.received_ms, i.id) <= (m.moved_login, m.moved_ms, m.moved_id))"

// Parameters are bound by number in the method that uses a statement, so renumbering one here
// means changing its Bind calls as well. BEGIN IMMEDIATE takes SQLite's write lock at once, so a
// wait for another connection's write comes before any work is done and not halfway through the
// transaction.
const char* const kWriterSql[kWriterStatementCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "INSERT INTO positions_intake(login, received_ms, latitude, longitude, speed, address) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO accounts(login, password_hash, locked, admin, created_ms, interval_s, south, west) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
    "UPDATE accounts SET password_hash = ?2 WHERE login = ?1",
    "UPDATE accounts SET locked = ?2 WHERE login = ?1",
    "DELETE FROM accounts WHERE login = ?1",
    "DELETE FROM login_failures WHERE login = ?1",
    "DELETE FROM address_locks WHERE login = ?1",
    "DELETE FROM sessions WHERE login = ?1",
    "DELETE FROM positions_sorted WHERE login = ?1",
    "DELETE FROM positions_intake WHERE login = ?1",
    "DELETE FROM device_states WHERE login = ?1",
    // Purges go in batches, each its own short transaction, so a purge of
    // years never holds reports back for long: the oldest rows' keys, then
    // each row by its key. Intake rows already moved are left to the move,
    // which removes them, so none is counted twice.
    "SELECT login, received_ms, id FROM positions_sorted WHERE received_ms < ?1 ORDER BY received_ms, id LIMIT ?2",
    "SELECT login, received_ms, id FROM positions_sorted WHERE login = ?1 AND received_ms < ?2 "
    "ORDER BY received_ms, id LIMIT ?3",
    "DELETE FROM positions_sorted WHERE login = ?1 AND received_ms = ?2 AND id = ?3",
    "DELETE FROM positions_intake WHERE id IN (SELECT i.id FROM positions_intake i, positions_move m "
    "WHERE i.received_ms < ?1 " INTAKE_VISIBLE " ORDER BY i.received_ms, i.id LIMIT ?2)",
    "DELETE FROM positions_intake WHERE id IN (SELECT i.id FROM positions_intake i, positions_move m "
    "WHERE i.login = ?1 AND i.received_ms < ?2 " INTAKE_VISIBLE " ORDER BY i.received_ms, i.id LIMIT ?3)",
    "DELETE FROM login_failures WHERE login = ?1 AND address = ?2 AND at_ms <= ?3",
    "INSERT INTO login_failures(login, address, at_ms) VALUES (?1, ?2, ?3)",
    "SELECT count(*) FROM login_failures WHERE login = ?1 AND address = ?2 AND at_ms > ?3 AND at_ms <= ?4",
    "INSERT INTO address_locks(login, address, until_ms) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(login, address) DO UPDATE SET until_ms = excluded.until_ms",
    "INSERT INTO sessions(token_digest, login, expires_ms) VALUES (?1, ?2, ?3)",
    "DELETE FROM sessions WHERE token_digest = ?1",
    // Upkeep goes in batches too, for the same reason as purges.
    "DELETE FROM sessions WHERE rowid IN (SELECT rowid FROM sessions WHERE expires_ms <= ?1 LIMIT ?2)",
    "DELETE FROM login_failures WHERE rowid IN (SELECT rowid FROM login_failures WHERE at_ms <= ?1 LIMIT ?2)",
    "DELETE FROM address_locks WHERE rowid IN (SELECT rowid FROM address_locks WHERE until_ms <= ?1 LIMIT ?2)",
    "UPDATE accounts SET interval_s = ?2, south = ?3, west = ?4 WHERE login = ?1",
    "INSERT INTO hooks(url, kinds, secret, created_ms) VALUES (?1, NULLIF(?2, ''), NULLIF(?3, ''), ?4)",
    "DELETE FROM hooks WHERE id = ?1",
    "DELETE FROM hook_outbox WHERE hook_id = ?1",
    // Taken only while still due: a row that another call leased meanwhile is left.
    "UPDATE hook_outbox SET next_attempt_ms = ?3 WHERE hook_id = ?1 AND event_id = ?2 AND next_attempt_ms <= ?4",
    "DELETE FROM hook_outbox WHERE hook_id = ?1 AND event_id = ?2",
    "UPDATE hook_outbox SET attempts = ?3, next_attempt_ms = ?4, last_error = NULLIF(?5, '') "
    "WHERE hook_id = ?1 AND event_id = ?2",
    "UPDATE hooks SET last_success_ms = ?2 WHERE id = ?1",
    "UPDATE hooks SET last_error = ?2, last_error_ms = ?3 WHERE id = ?1",
};

// The same scheme for readers: a name indexes kReaderSql and the statements of each pooled
// connection, through ReaderUse's operator[]. The position reads come in pairs, an At for the rest
// of one millisecond and a Later for the milliseconds after it, which ReadPage runs one after the
// other.
enum ReaderStatement {
    kReadAllAt,
    kReadAllLater,
    kReadLoginAt,
    kReadLoginLater,
    kReadIntakeAllAt,
    kReadIntakeAllLater,
    kReadIntakeLoginAt,
    kReadIntakeLoginLater,
    kReadIntakeCursor,
    kLatestAll,
    kLatestLogin,
    kLatestIntakeAll,
    kLatestIntakeLogin,
    kGetAccount,
    kListAccounts,
    kLockedUntil,
    kGetSession,
    kHealth,
    kListHooks,
    kDueHookDeliveries,
    kReaderStatementCount
};

// ReadPosition takes these by position, so the order here and the order there must change
// together. kLatestAll spells the list out with its own table alias and has to follow too.
#define POSITION_COLUMNS "id, login, received_ms, latitude, longitude, speed, address"
// Hides intake rows the move has already passed, which positions_sorted now answers for. With a
// batch up to id 500 and a cursor at (bob, 2000, 40), row 30 of alice is hidden, row 20 of carl
// still shows because carl sorts after bob, and row 501 shows whatever its login, as it is not in
// the batch.
#define INTAKE_UNMOVED "AND NOT (id <= ?5 AND (login, received_ms, id) <= (?6, ?7, ?8))"
// The same test for a read with no login, range or limit, so the cursor sits in ?1 to ?4 here.
// IntakeBindCursor must be given 1 as its first parameter for this form and 5 for the other.
#define INTAKE_UNMOVED_ANY "AND NOT (id <= ?1 AND (login, received_ms, id) <= (?2, ?3, ?4)) ORDER BY received_ms, id"
// ReadAccount reads these by position, and kAddAccount's insert lists the same columns in the same
// order.
#define ACCOUNT_COLUMNS "login, password_hash, locked, admin, created_ms, interval_s, south, west"
// Selected from events under the alias e; ReadHookEvent reads them by position, counted from the
// column the caller names.
#define HOOK_EVENT_COLUMNS \
    "e.id, e.login, e.kind, e.zone_id, e.zone_name, e.at_ms, e.latitude, e.longitude, e.speed, e.position_id"

// The eight paged reads share one numbering, so ReadPart can bind any of them: ?1 the login, ?2 a
// millisecond, ?3 the id or the end of the range, ?4 the limit. The forms for all logins simply do
// not mention ?1, and ReadPart leaves it unbound.
const char* const kReaderSql[kReaderStatementCount] = {
    // A page starts where the last ended: the rest of the last row's
    // millisecond (?2, ids after ?3), then the later milliseconds from ?2 up
    // to ?3, each one index seek and a walk in key order. (A row value
    // (received_ms, id) > (?, ?) beside the range's own bounds is no seek in
    // SQLite 3.40: every page would walk from the range's start again.)
    "SELECT " POSITION_COLUMNS " FROM positions_sorted WHERE received_ms = ?2 AND id > ?3 ORDER BY id LIMIT ?4",
    "SELECT " POSITION_COLUMNS
    " FROM positions_sorted WHERE received_ms >= ?2 AND received_ms < ?3 ORDER BY received_ms, id LIMIT ?4",
    "SELECT " POSITION_COLUMNS
    " FROM positions_sorted WHERE login = ?1 AND received_ms = ?2 AND id > ?3 ORDER BY id LIMIT ?4",
    "SELECT " POSITION_COLUMNS
    " FROM positions_sorted WHERE login = ?1 AND received_ms >= ?2 AND received_ms < ?3 "
    "ORDER BY received_ms, id LIMIT ?4",
    // The same four in the intake, through its (received_ms, id, login)
    // index; ?5 to ?8 are positions_move's cursor, as the read's own
    // transaction sees it.
    "SELECT " POSITION_COLUMNS " FROM positions_intake i WHERE received_ms = ?2 AND id > ?3 " INTAKE_UNMOVED
    " ORDER BY received_ms, id LIMIT ?4",
    "SELECT " POSITION_COLUMNS " FROM positions_intake i WHERE received_ms >= ?2 AND received_ms < ?3 " INTAKE_UNMOVED
    " ORDER BY received_ms, id LIMIT ?4",
    "SELECT " POSITION_COLUMNS
    " FROM positions_intake i WHERE login = ?1 AND received_ms = ?2 AND id > ?3 " INTAKE_UNMOVED
    " ORDER BY received_ms, id LIMIT ?4",
    "SELECT " POSITION_COLUMNS
    " FROM positions_intake i WHERE login = ?1 AND received_ms >= ?2 AND received_ms < ?3 " INTAKE_UNMOVED
    " ORDER BY received_ms, id LIMIT ?4",
    INTAKE_CURSOR_SQL,
    // Walks the distinct logins through the table's (login, received_ms,
    // id) order, one seek each, instead of scanning every position; rows of
    // one millisecond come highest id first, and the first is kept.
    "WITH RECURSIVE logins(login) AS ("
    "  SELECT min(login) FROM positions_sorted"
    "  UNION ALL"
    "  SELECT (SELECT min(login) FROM positions_sorted WHERE login > logins.login) FROM logins"
    "  WHERE logins.login IS NOT NULL) "
    "SELECT p.id, p.login, p.received_ms, p.latitude, p.longitude, p.speed, p.address "
    "FROM logins JOIN positions_sorted p ON p.login = logins.login AND p.received_ms = "
    "  (SELECT max(received_ms) FROM positions_sorted WHERE login = logins.login) "
    "ORDER BY p.login, p.id DESC",
    "SELECT " POSITION_COLUMNS " FROM positions_sorted WHERE login = ?1 ORDER BY received_ms DESC, id DESC LIMIT 1",
    // The intake holds only the last batch or two of reports: read whole.
    "SELECT " POSITION_COLUMNS " FROM positions_intake i WHERE 1 " INTAKE_UNMOVED_ANY,
    "SELECT " POSITION_COLUMNS " FROM positions_intake i WHERE login = ?1 " INTAKE_UNMOVED
    " ORDER BY received_ms DESC, id DESC LIMIT 1",
    "SELECT " ACCOUNT_COLUMNS " FROM accounts WHERE login = ?1",
    "SELECT " ACCOUNT_COLUMNS " FROM accounts ORDER BY login",
    "SELECT until_ms FROM address_locks WHERE login = ?1 AND address = ?2",
    "SELECT login FROM sessions WHERE token_digest = ?1 AND expires_ms > ?2",
    "SELECT 1 FROM accounts LIMIT 1",
    "SELECT h.id, h.url, h.kinds, h.secret, h.created_ms, "
    "(SELECT count(*) FROM hook_outbox o WHERE o.hook_id = h.id), h.last_error, h.last_error_ms, h.last_success_ms "
    "FROM hooks h ORDER BY h.id",
    // Only each device's oldest waiting event per hook: a later one waits
    // for it, delivered or dropped.
    "SELECT o.hook_id, o.event_id, o.attempts, h.url, h.secret, " HOOK_EVENT_COLUMNS
    " FROM hook_outbox o JOIN hooks h ON h.id = o.hook_id JOIN events e ON e.id = o.event_id "
    "WHERE o.next_attempt_ms <= ?1 "
    "AND o.event_id = (SELECT min(p.event_id) FROM hook_outbox p WHERE p.hook_id = o.hook_id AND p.login = o.login) "
    "ORDER BY o.next_attempt_ms, o.event_id LIMIT ?2",
};

// Rows removed per transaction by purgePositions and removeExpired. Both also use it to see the
// end: a batch smaller than this means nothing more was found.
const int64_t kPurgeBatch = 10000;
// Idle reader connections kept open (each holds its own page cache); more
// are opened while more threads read at once and closed again afterwards.
const size_t kIdleReaders = 16;

// One SQLite connection with the statements prepared on it, in the order of WriterStatement or
// ReaderStatement. The statements belong to this connection and cannot be used with another.
struct Connection {
    sqlite3* db = nullptr;
    std::vector<sqlite3_stmt*> statements;
};

// Writes go through InWriteTransaction on the one writer connection; reads borrow a pooled
// connection through ReaderUse. The two sides share no lock: writerLock covers the writer and what
// goes with it, poolLock just the list of idle readers. The atomics are what a log sync needs, so
// that it can run without writerLock while another thread commits.
struct SqliteStore final : Store {
    std::string path;
    int busyTimeoutMs = 0;
    // Filled by SqlitePrepareSchema while the store is opened and not changed afterwards, so
    // schemaVersion reads it without a lock.
    int version = 0;
    std::mutex writerLock;  // guards writer, zones and intake
    Connection writer;
    // The writer's log, synced beside the next commit (syncLog).
    std::atomic<sqlite3_file*> log{nullptr};
    // Once a sync of the log has failed, the kernel may have dropped the
    // frames it held, and a later sync that succeeds would not bring them
    // back: a commit after them would then be answered, yet lost at the next
    // start, whose recovery stops at the first frame missing. So nothing is
    // committed or answered after that until the server is restarted.
    std::atomic<int> logFailed{0};
    // Started as the last step of opening and stopped first in the destructor, so it runs only
    // while the connections are open.
    SqliteCheckpointer* checkpointer = nullptr;
    SqliteZoneCache zones;
    // Moves rows from positions_intake to positions_sorted a slice at a time, inside the
    // transactions of appendPositions. Its progress must follow the database, so
    // InWriteTransaction tells it whether each transaction was committed or rolled back.
    IntakeMover intake;
    std::mutex poolLock;  // guards idle
    // Connections not in use at the moment; one that is lent out is not listed here and belongs to
    // its ReaderUse.
    std::vector<Connection*> idle;

    // The methods of Store, as store.h declares them (the compiler holds
    // each to its declaration there).
    ~SqliteStore() override;
    int schemaVersion() override { return version; }
    int appendPositions(std::vector<Position>* positions, std::string* error) override;
    int readPositions(const PositionQuery& query, std::vector<Position>* out, std::string* error) override;
    int latestPositions(const std::string& login, std::vector<Position>* out, std::string* error) override;
    int purgePositions(const std::string& login, int64_t beforeMs, int64_t* removed, std::string* error) override;
    int getAccount(const std::string& login, Account* account, int* found, std::string* error) override;
    int addAccount(const Account& account, std::string* error) override;
    int setPasswordHash(const std::string& login, const std::string& hash, std::string* error) override;
    int setAccountLocked(const std::string& login, int locked, std::string* error) override;
    int deleteAccount(const std::string& login, int removePositions, std::string* error) override;
    int listAccounts(std::vector<Account>* out, std::string* error) override;
    int recordLoginFailure(const std::string& login, const std::string& address, int64_t nowMs, int64_t windowMs,
                           int* count, std::string* error) override;
    int lockLoginForAddress(const std::string& login, const std::string& address, int64_t untilMs,
                            std::string* error) override;
    int loginLockedUntil(const std::string& login, const std::string& address, int64_t* untilMs,
                         std::string* error) override;
    int addSession(const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                   std::string* error) override;
    int getSession(const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                   std::string* error) override;
    int deleteSession(const std::string& tokenDigest, std::string* error) override;
    int deleteAccountSessions(const std::string& login, std::string* error) override;
    int removeExpired(int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed, std::string* error) override;
    int setAccountSettings(const Account& settings, std::string* error) override;
    int checkHealth(std::string* error) override;
    int purgeOldestPositions(int64_t beforeMs, int64_t limit, int64_t* removed, std::string* error) override;
    int addZone(Zone* zone, std::string* error) override;
    int listZones(std::vector<Zone>* out, std::string* error) override;
    int deleteZone(const std::string& name, int* found, std::string* error) override;
    int readEvents(const EventQuery& query, std::vector<Event>* out, std::string* error) override;
    int markSilent(int64_t nowMs, std::vector<Event>* out, std::string* error) override;
    int addHook(Hook* hook, std::string* error) override;
    int listHooks(std::vector<HookStatus>* out, std::string* error) override;
    int deleteHook(int64_t id, int* found, std::string* error) override;
    int takeHookDeliveries(int64_t nowMs, int64_t leaseUntilMs, size_t limit, std::vector<HookDelivery>* out,
                           std::string* error) override;
    int finishHookDelivery(const HookOutcome& outcome, std::string* error) override;
    // Tells the caller that commit and sync can be had as two calls here: appendPositionsUnsynced,
    // then syncLog.
    int syncsLogApart() override { return 1; }
    int appendPositionsUnsynced(std::vector<Position>* positions, std::string* error) override;
    int syncLog(std::string* error) override;
};

// Statements are finalized before the connection is closed, since SQLite does not close a
// connection fully while it still has prepared statements. It also works on a connection opened
// only in part, and leaves the struct empty, so a second call finds nothing to do.
void CloseConnection(Connection* c) {
    for (sqlite3_stmt* s : c->statements) sqlite3_finalize(s);
    c->statements.clear();
    if (c->db) SqliteCloseConnection(c->db);
    c->db = nullptr;
}

// Opens a connection and prepares all `count` statements, or leaves nothing open: if one fails,
// those already prepared go with the connection.
int OpenConnection(const SqliteStore* store, const char* const* sql, int count, Connection* c, std::string* error) {
    c->db = SqliteOpenConnection(store->path, 0, store->busyTimeoutMs, error);
    if (!c->db) return 0;
    for (int i = 0; i < count; ++i) {
        sqlite3_stmt* s = SqlitePrepare(c->db, sql[i], error);
        if (!s) {
            CloseConnection(c);
            return 0;
        }
        // Pushed in the order of the SQL table, which is what makes an enum value the right index
        // into `statements`.
        c->statements.push_back(s);
    }
    return 1;
}

// A reader connection taken from the pool for one call.
struct ReaderUse {
    SqliteStore* state;
    Connection* connection = nullptr;
    // The lock is held just long enough to take an idle connection; opening a new one and
    // preparing its statements happens outside it, so other readers do not wait for that. If
    // opening fails, `error` is set and `connection` stays null, which each caller has to check
    // before it uses operator[].
    ReaderUse(SqliteStore* s, std::string* error) : state(s) {
        {
            std::lock_guard<std::mutex> hold(state->poolLock);
            if (!state->idle.empty()) {
                // Taken from the back, so the connection given back last is used first; its page
                // cache is the likeliest to still hold useful pages.
                connection = state->idle.back();
                state->idle.pop_back();
                return;
            }
        }
        Connection* fresh = new Connection;
        if (OpenConnection(state, kReaderSql, kReaderStatementCount, fresh, error))
            connection = fresh;
        else
            delete fresh;
    }
    // Gives the connection back, or closes it when the pool is full: of 20 threads reading at
    // once, the first 16 to finish leave theirs and the last 4 close theirs. Locals end in reverse
    // order, so a SqliteUse declared after the ReaderUse is finished with its statement before
    // another thread can get the connection.
    ~ReaderUse() {
        if (!connection) return;
        {
            std::lock_guard<std::mutex> hold(state->poolLock);
            if (state->idle.size() < kIdleReaders) {
                state->idle.push_back(connection);
                return;
            }
        }
        // Closing is done after poolLock is released, so other threads are not held up by it.
        CloseConnection(connection);
        delete connection;
    }
    sqlite3_stmt* operator[](ReaderStatement which) const { return connection->statements[which]; }
    // A copy would give the same connection back twice, and two threads could then be lent it at
    // once.
    ReaderUse(const ReaderUse&) = delete;
    ReaderUse& operator=(const ReaderUse&) = delete;
};

// Steps a statement that returns no rows.
int StepDone(sqlite3* db, sqlite3_stmt* s, const char* what, std::string* error) {
    // Bindings are the caller's to make beforehand. The number of rows changed can still be read
    // with sqlite3_changes after this returns, as long as no other statement has changed rows on
    // the connection in between.
    SqliteUse use(s);
    if (sqlite3_step(s) == SQLITE_DONE) return 1;
    SqliteSetError(db, what, error);
    return 0;
}

// Returns 0 so that a transaction body can end with `return BindFailed(...)`, which also makes
// InWriteTransaction roll back.
int BindFailed(sqlite3* db, std::string* error) {
    SqliteSetError(db, "binding a parameter", error);
    return 0;
}

// Mind the sense of the result: 1 means the log has failed and the caller must stop, unlike the
// other helpers here, where 1 means success.
int LogFailed(SqliteStore* state, std::string* error) {
    if (!state->logFailed) return 0;
    if (error) {
        *error = "SQLite: an earlier sync of " + state->path +
                 "-wal failed, so what was committed since may not be on disk; nothing more is stored until "
                 "vestrel-server is restarted (it then recovers the log as far as it was written)";
    }
    return 1;
}

int SyncLogOf(SqliteStore* state, std::string* error) {
    // Checked again here because another thread's sync may have failed since this caller's
    // transaction began. Without it, a later sync that succeeds would report commits as stored
    // that stand behind the lost frames.
    if (LogFailed(state, error)) return 0;
    if (SqliteSyncLog(state->log, error)) return 1;
    // Nothing sets this back to 0, so the failure holds for as long as this store object lives.
    state->logFailed = 1;
    return 0;
}

// Set on the committing thread while appendPositionsUnsynced runs.
thread_local int logSyncLeftToCaller = 0;

// Runs `body` in one write transaction on the writer connection; a failure
// anywhere rolls the whole transaction back, and so does a main file that was
// removed or replaced under the store. The writer commits with
// synchronous=NORMAL, which leaves the log unsynced, so the log is synced
// here before the call returns, unless the group commit syncs it beside its
// next commit (appendPositionsUnsynced).
template <typename Body>
int InWriteTransaction(SqliteStore* state, std::string* error, Body body) {
    // Held until the transaction has ended and, unless the sync is left to the caller, through the
    // sync as well. The mutex is not recursive, so `body` must not call a method that writes
    // through this function again; it works on the connection it is handed.
    std::lock_guard<std::mutex> hold(state->writerLock);
    Connection& w = state->writer;
    if (LogFailed(state, error)) return 0;
    if (!StepDone(w.db, w.statements[kBegin], "starting a transaction", error)) return 0;
    // The && gives the order: the body's work, then the check that the file is still in place, as
    // close to the commit as possible, then COMMIT. The first step to fail skips the rest and
    // leads to the rollback below, so a body need only return 0 to undo all it did.
    if (body(w) && SqliteFileInPlace(w.db, error) && StepDone(w.db, w.statements[kCommit], "committing", error)) {
        // Committed (the sync's outcome is the answer's, not the move's).
        IntakeFinished(&state->intake, 1);
        // Stored anew after each commit for syncLog, which reads it on another thread without
        // writerLock.
        state->log = SqliteLogFile(w.db);
        // When the sync is left to the caller this reports success for a commit that may not be on
        // disk yet. Otherwise a failed sync returns 0 although the transaction is committed, so 0
        // means "not known to be stored", not always "undone".
        return logSyncLeftToCaller || SyncLogOf(state, error);
    }
    // A failed COMMIT may already have rolled back by itself.
    if (!sqlite3_get_autocommit(w.db)) StepDone(w.db, w.statements[kRollback], "rolling back", nullptr);
    IntakeFinished(&state->intake, 0);
    return 0;
}

// Column numbers follow POSITION_COLUMNS and are the same for both position tables, so one
// function serves them all.
void ReadPosition(sqlite3_stmt* s, Position* p) {
    p->id = sqlite3_column_int64(s, 0);
    p->login = ColumnText(s, 1);
    p->receivedMs = sqlite3_column_int64(s, 2);
    p->latitude = sqlite3_column_double(s, 3);
    p->longitude = sqlite3_column_double(s, 4);
    p->speed = sqlite3_column_double(s, 5);
    p->address = ColumnText(s, 6);
}

// Column numbers follow ACCOUNT_COLUMNS.
void ReadAccount(sqlite3_stmt* s, Account* a) {
    a->login = ColumnText(s, 0);
    a->passwordHash = ColumnText(s, 1);
    a->locked = sqlite3_column_int(s, 2);
    a->admin = sqlite3_column_int(s, 3);
    a->createdMs = sqlite3_column_int64(s, 4);
    a->intervalS = sqlite3_column_int(s, 5);
    a->south = sqlite3_column_int(s, 6);
    a->west = sqlite3_column_int(s, 7);
}

// Steps a read to its end, handing each row to `row`.
template <typename Row>
int ReadRows(sqlite3* db, sqlite3_stmt* s, const char* what, std::string* error, Row row) {
    // A result with no rows is a success, so a caller that looks for one row needs a flag or
    // default of its own, set before the call. `row` cannot stop the read, and rows handed over
    // before an error stay with the caller, who must go by the return value.
    SqliteUse use(s);
    for (;;) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW) {
            row(s);
            continue;
        }
        if (rc == SQLITE_DONE) return 1;
        SqliteSetError(db, what, error);
        return 0;
    }
}

// An event's columns from `first` on, in HOOK_EVENT_COLUMNS' order.
void ReadHookEvent(sqlite3_stmt* s, int first, Event* e) {
    e->id = sqlite3_column_int64(s, first);
    e->login = ColumnText(s, first + 1);
    e->kind = ColumnText(s, first + 2);
    e->zoneId = sqlite3_column_int64(s, first + 3);
    e->zoneName = ColumnText(s, first + 4);
    e->atMs = sqlite3_column_int64(s, first + 5);
    // An event without a position has NULL here. sqlite3_column_double turns NULL into 0.0, which
    // is also a real latitude, so the column's type has to be asked before the values can be
    // trusted to mean a place.
    e->hasFix = sqlite3_column_type(s, first + 6) != SQLITE_NULL;
    e->latitude = sqlite3_column_double(s, first + 6);
    e->longitude = sqlite3_column_double(s, first + 7);
    e->speed = sqlite3_column_double(s, first + 8);
    e->positionId = sqlite3_column_int64(s, first + 9);
}

int NoSuchAccount(const std::string& login, std::string* error) {
    // Returning 0 from a transaction body with this rolls back whatever the body had already done.
    if (error) *error = "no account named " + login;
    return 0;
}

// ---- The backend's operations ----

SqliteStore::~SqliteStore() {
    // The helpers that were started with the store's connections go first, then the connections.
    // `idle` holds just the readers that were given back, so no other thread may still be inside a
    // call when the store is deleted.
    SqliteStopCheckpointer(checkpointer);
    IntakeClose(&intake);
    for (Connection* c : idle) {
        CloseConnection(c);
        delete c;
    }
    CloseConnection(&writer);
}

// Stores the reports, their events and a slice of the intake's move in one transaction, so a
// report is not stored without its events. On success each position carries its new id; after that
// the listeners are told.
int SqliteStore::appendPositions(std::vector<Position>* positions, std::string* error) {
    SqliteStore* state = this;
    // Besides saving a transaction, this keeps positions->back() below valid, which an empty
    // vector would not allow.
    if (positions->empty()) return 1;
    // Read once before the transaction, so that the whole batch is judged by the same options.
    const EventOptions options = GetEventOptions(state);
    std::vector<Event> events;
    int ok = InWriteTransaction(state, error, [&](Connection& w) {
        sqlite3_stmt* insert = w.statements[kInsertPosition];
        for (Position& p : *positions) {
            // Made anew for each row, so the one prepared insert is finished with this row before
            // the next is bound.
            SqliteUse use(insert);
            if (!BindText(insert, 1, p.login) || !BindInt64(insert, 2, p.receivedMs) ||
                !BindDouble(insert, 3, p.latitude) || !BindDouble(insert, 4, p.longitude) ||
                !BindDouble(insert, 5, p.speed) || !BindText(insert, 6, p.address)) {
                return BindFailed(w.db, error);
            }
            if (sqlite3_step(insert) != SQLITE_DONE) {
                SqliteSetError(w.db, "storing a position", error);
                return 0;
            }
            // The ids have to be in place before the events are stored and before IntakeStep,
            // which is given the last one.
            p.id = sqlite3_last_insert_rowid(w.db);
        }
        // A slice of the intake's batch moves in this transaction too.
        if (!SqliteStoreEvents(w.db, &state->zones, options, *positions, &events, error)) return 0;
        return IntakeStep(&state->intake, w.db, positions->back().id, positions->size(), error);
    });
    if (!ok) {
        // Ids given before a rollback belong to no stored row, so none is left for a caller to
        // use. A commit whose log sync failed comes here too, as its rows cannot be promised
        // either.
        for (Position& p : *positions) p.id = 0;
        return 0;
    }
    // InWriteTransaction has returned by now, so writerLock is free while the listeners run, and
    // they hear of nothing that was rolled back.
    NotifyPositionListener(state, *positions);
    NotifyEventListener(state, events);
    return 1;
}

int SqliteStore::appendPositionsUnsynced(std::vector<Position>* positions, std::string* error) {
    // The flag is per thread, so an account write on another thread at the same moment still syncs
    // its own commit. The caller has to get a success from syncLog before it treats these reports
    // as stored, and the flag is cleared on failure too, so later writes of this thread sync
    // again.
    logSyncLeftToCaller = 1;
    int ok = appendPositions(positions, error);
    logSyncLeftToCaller = 0;
    return ok;
}

// Takes no writerLock, which is what lets the next batch commit while this one is being synced.
int SqliteStore::syncLog(std::string* error) { return SyncLogOf(this, error); }

// Virtual machine steps of this thread's last readPositions, fetched by SqliteLastReadSteps.
// ReadPart resets SQLite's counter each time it reads it, so the steps of earlier reads on the
// same pooled statement are not counted in.
thread_local int64_t lastReadSteps = 0;

// Reads up to `limit` rows of `s` (bound as its own statement says, with
// the intake's cursor when `cursor` is given) onto `out`; its steps are
// added to `steps`.
int ReadPart(sqlite3* db, sqlite3_stmt* s, const std::string& login, int64_t ms, int64_t bound, int64_t limit,
             const IntakeCursor* cursor, std::vector<Position>* out, int64_t* steps, std::string* error) {
    SqliteUse bindings(s);
    // `bound` has two meanings, depending on the statement: an id to start after for an At, the
    // exclusive end of the range for a Later. With no login the statement is one without ?1, so
    // nothing is bound there.
    if ((!login.empty() && !BindText(s, 1, login)) || !BindInt64(s, 2, ms) || !BindInt64(s, 3, bound) ||
        !BindInt64(s, 4, limit) || (cursor && !IntakeBindCursor(s, 5, *cursor))) {
        return BindFailed(db, error);
    }
    const int ok = ReadRows(db, s, "reading positions", error, [&](sqlite3_stmt* row) {
        out->emplace_back();
        ReadPosition(row, &out->back());
    });
    *steps += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1);
    return ok;
}

// The same order as the SQL's ORDER BY received_ms, id. The merge in readPositions relies on that,
// and latestPositions uses it to tell which of two rows is newer; the id decides within one
// millisecond.
int PositionBefore(const Position& a, const Position& b) {
    return a.receivedMs != b.receivedMs ? a.receivedMs < b.receivedMs : a.id < b.id;
}

// One table's rows of a page, in two parts: the rest of the last row's
// millisecond (`at`), then the later milliseconds up to `toMs` (`later`).
int ReadPage(sqlite3* db, sqlite3_stmt* at, sqlite3_stmt* later, const PositionQuery& query, int64_t limit,
             int64_t toMs, const IntakeCursor* cursor, std::vector<Position>* out, int64_t* steps, std::string* error) {
    // For a range of 1000 to 5000, a last row of (2000, id 7) and a limit of 3, this part finds
    // ids 8 and 9 of millisecond 2000, and the later part reads from 2001 for one more row. A
    // cursor before the range, as on a first page, or at or past its end skips this part.
    if (query.afterMs >= query.fromMs && query.afterMs < toMs &&
        !ReadPart(db, at, query.login, query.afterMs, query.afterId, limit, cursor, out, steps, error)) {
        return 0;
    }
    // The first millisecond after the last row's, and not before the range.
    const int64_t laterFromMs = query.afterMs < query.fromMs                           ? query.fromMs
                                : query.afterMs == std::numeric_limits<int64_t>::max() ? toMs  // none later
                                                                                       : query.afterMs + 1;
    // `out` must be empty on entry, since its size is taken as the number of rows the first part
    // found. That is why readPositions gives the intake a vector of its own.
    const int64_t rest = limit - static_cast<int64_t>(out->size());
    if (rest <= 0 || laterFromMs >= toMs) return 1;
    return ReadPart(db, later, query.login, laterFromMs, toMs, rest, cursor, out, steps, error);
}

// Reads up to `limit` rows from each table, both in (received_ms, id) order, then merges them and
// cuts to the limit. Each table has to supply a full page by itself, because all the rows wanted
// may turn out to be in one of them.
int SqliteStore::readPositions(const PositionQuery& query, std::vector<Position>* out, std::string* error) {
    out->clear();
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    sqlite3* db = r.connection->db;
    const int all = query.login.empty();
    // SQLite takes a negative LIMIT as no limit, so a size_t too large for int64_t is held at the
    // largest value instead of being allowed to wrap around.
    int64_t limit = query.limit > static_cast<size_t>(std::numeric_limits<int64_t>::max())
                        ? std::numeric_limits<int64_t>::max()
                        : static_cast<int64_t>(query.limit);
    int64_t steps = 0;
    // Both tables read in one transaction, so they see the same store.
    if (!SqliteExec(db, "BEGIN", error)) return 0;
    IntakeCursor cursor;
    std::vector<Position> recent;
    // The move's cursor is read in the same snapshot as both tables. Were a slice to move between
    // separate snapshots, its rows could appear in both tables' results or in neither.
    int ok = ReadPage(db, r[all ? kReadAllAt : kReadLoginAt], r[all ? kReadAllLater : kReadLoginLater], query, limit,
                      query.toMs, nullptr, out, &steps, error) &&
             IntakeReadCursor(db, r[kReadIntakeCursor], &cursor, error);
    // The intake's rows past a full page's last are not needed: the intake
    // is read up to there only (most pages of a long range end before the
    // intake's first row and cost it one seek).
    int64_t intakeToMs = query.toMs;
    // With a limit of 2 and sorted rows (1000, id 1) and (3000, id 9), the intake is read up to
    // 3001, exclusive. Millisecond 3000 must stay in, as an intake row (3000, id 4) comes before
    // id 9 and takes its place. The check against the largest value keeps the + 1 from
    // overflowing.
    if (ok && static_cast<int64_t>(out->size()) == limit && !out->empty() &&
        out->back().receivedMs < std::numeric_limits<int64_t>::max()) {
        intakeToMs = std::min(intakeToMs, out->back().receivedMs + 1);
    }
    // With a limit of 0 there is nothing to look for in the intake either, and the call succeeds
    // with no rows.
    if (ok && limit > 0) {
        ok = ReadPage(db, r[all ? kReadIntakeAllAt : kReadIntakeLoginAt],
                      r[all ? kReadIntakeAllLater : kReadIntakeLoginLater], query, limit, intakeToMs, &cursor, &recent,
                      &steps, error);
    }
    // Run after a failure too, so the connection does not go back to the pool with its transaction
    // open. The error string is passed only if all went well so far, which keeps the first
    // message.
    if (!SqliteExec(db, "COMMIT", ok ? error : nullptr)) ok = 0;
    lastReadSteps = steps;
    // With nothing in the intake, `out` is already in order and within the limit, so the merge is
    // skipped.
    if (!ok || recent.empty()) return ok;
    std::vector<Position> merged;
    merged.reserve(std::min(out->size() + recent.size(), static_cast<size_t>(limit)));
    // std::merge needs both inputs sorted by PositionBefore, and they are: each holds the rest of
    // one millisecond by id, followed by later milliseconds in order.
    std::merge(std::make_move_iterator(out->begin()), std::make_move_iterator(out->end()),
               std::make_move_iterator(recent.begin()), std::make_move_iterator(recent.end()),
               std::back_inserter(merged), PositionBefore);
    // Both inputs may be full pages, so the merged list can be up to twice the limit; the earliest
    // rows are the page.
    if (static_cast<int64_t>(merged.size()) > limit) merged.resize(static_cast<size_t>(limit));
    out->swap(merged);
    return 1;
}

// Asks each table for its candidates in one snapshot, then keeps the newest row per login. A login
// may have rows in one table or in both, so neither result is complete by itself.
int SqliteStore::latestPositions(const std::string& login, std::vector<Position>* out, std::string* error) {
    out->clear();
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    sqlite3* db = r.connection->db;
    if (!SqliteExec(db, "BEGIN", error)) return 0;
    IntakeCursor cursor;
    std::vector<Position> recent;
    int ok = IntakeReadCursor(db, r[kReadIntakeCursor], &cursor, error);
    // Makes the row callback for a given vector, so the same code can fill `out` from the sorted
    // table and `recent` from the intake.
    auto add = [](std::vector<Position>* to) {
        return [to](sqlite3_stmt* row) {
            to->emplace_back();
            ReadPosition(row, &to->back());
        };
    };
    if (ok) {
        sqlite3_stmt* s = r[login.empty() ? kLatestAll : kLatestLogin];
        SqliteUse bindings(s);
        if (!login.empty() && !BindText(s, 1, login)) ok = BindFailed(db, error);
        if (ok) ok = ReadRows(db, s, "reading the latest positions", error, add(out));
    }
    if (ok) {
        sqlite3_stmt* s = r[login.empty() ? kLatestIntakeAll : kLatestIntakeLogin];
        SqliteUse bindings(s);
        // The cursor's place differs between the two statements: ?1 to ?4 when reading for all
        // logins, ?5 to ?8 after a login in ?1.
        int bound =
            login.empty() ? IntakeBindCursor(s, 1, cursor) : BindText(s, 1, login) && IntakeBindCursor(s, 5, cursor);
        ok = bound ? ReadRows(db, s, "reading the latest positions", error, add(&recent)) : BindFailed(db, error);
    }
    if (!SqliteExec(db, "COMMIT", ok ? error : nullptr)) ok = 0;
    if (!ok) {
        out->clear();
        return 0;
    }
    // One row a login, the latest of both tables; by login.
    std::map<std::string, Position> latest;
    // If the sorted table has alice at (5000, id 12) and the intake has her at (6000, id 31), the
    // second replaces the first. A row replaces another only when it is strictly later, so the
    // order in which the rows arrive does not matter.
    for (std::vector<Position>* rows : {out, &recent}) {
        for (Position& p : *rows) {
            auto found = latest.find(p.login);
            if (found == latest.end())
                latest.emplace(p.login, std::move(p));
            else if (PositionBefore(found->second, p))
                found->second = std::move(p);
        }
    }
    out->clear();
    // The map walks its keys in order, which gives the result sorted by login.
    for (auto& entry : latest) out->push_back(std::move(entry.second));
    return 1;
}

// One transaction that removes up to `limit` of the oldest positions before
// `beforeMs` (of `login` alone when not empty).
int PurgeBatch(SqliteStore* state, const std::string& login, int64_t beforeMs, int64_t limit, int64_t* batch,
               std::string* error) {
    *batch = 0;
    const int ok = InWriteTransaction(state, error, [&](Connection& w) {
        const int all = login.empty();
        // The keys are collected first and the rows deleted once the SELECT has ended: SQLite does
        // not define whether a running SELECT still returns rows of its table that are changed
        // meanwhile.
        std::vector<IntakeKey> keys;
        {
            sqlite3_stmt* s = w.statements[all ? kOldestAll : kOldestOfLogin];
            SqliteUse bindings(s);
            int bound = all ? BindInt64(s, 1, beforeMs) && BindInt64(s, 2, limit)
                            : BindText(s, 1, login) && BindInt64(s, 2, beforeMs) && BindInt64(s, 3, limit);
            if (!bound) return BindFailed(w.db, error);
            int ok = ReadRows(w.db, s, "finding positions to remove", error, [&](sqlite3_stmt* row) {
                keys.push_back(
                    IntakeKey{ColumnText(row, 0), sqlite3_column_int64(row, 1), sqlite3_column_int64(row, 2)});
            });
            if (!ok) return 0;
        }
        sqlite3_stmt* remove = w.statements[kDeleteSortedRow];
        for (const IntakeKey& key : keys) {
            SqliteUse bindings(remove);
            if (!BindText(remove, 1, key.login) || !BindInt64(remove, 2, key.receivedMs) ||
                !BindInt64(remove, 3, key.id)) {
                return BindFailed(w.db, error);
            }
            if (!StepDone(w.db, remove, "removing positions", error)) return 0;
            *batch += sqlite3_changes64(w.db);
        }
        // The sorted table is emptied first and the intake gets what is left of the limit: with a
        // limit of 10000 and 9990 sorted rows found, up to 10 rows go from the intake, in the same
        // transaction.
        if (*batch >= limit) return 1;
        sqlite3_stmt* s = w.statements[all ? kPurgeIntakeAll : kPurgeIntakeLogin];
        SqliteUse bindings(s);
        const int64_t rest = limit - *batch;
        int bound = all ? BindInt64(s, 1, beforeMs) && BindInt64(s, 2, rest)
                        : BindText(s, 1, login) && BindInt64(s, 2, beforeMs) && BindInt64(s, 3, rest);
        if (!bound) return BindFailed(w.db, error);
        if (!StepDone(w.db, s, "removing positions", error)) return 0;
        *batch += sqlite3_changes64(w.db);
        return 1;
    });
    // The rows counted so far are back in place, so the count must not reach the caller's total.
    if (!ok) *batch = 0;  // rolled back
    return ok;
}

// Repeats batches until one comes back short: 25000 old rows take three transactions of 10000,
// 10000 and 5000, and 20000 also take three, the last finding none. writerLock is free between
// batches, so reports can be stored in between. On failure `removed` still counts the batches
// committed before it.
int SqliteStore::purgePositions(const std::string& login, int64_t beforeMs, int64_t* removed, std::string* error) {
    *removed = 0;
    for (;;) {
        int64_t batch = 0;
        if (!PurgeBatch(this, login, beforeMs, kPurgeBatch, &batch, error)) return 0;
        *removed += batch;
        if (batch < kPurgeBatch) return 1;
    }
}

int SqliteStore::purgeOldestPositions(int64_t beforeMs, int64_t limit, int64_t* removed, std::string* error) {
    // A single transaction of at most `limit` rows, for all logins together; unlike purgePositions
    // it does not loop, so a caller that wants more calls again.
    return PurgeBatch(this, "", beforeMs, limit, removed, error);
}

int SqliteStore::checkHealth(std::string* error) {
    // A store whose log failed can still be read, so the query alone would call it healthy though
    // it refuses writes; hence this check first.
    if (LogFailed(this, error)) return 0;
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    // What matters is that the query runs. An account table with no rows passes as well, since
    // ReadRows counts no rows as success.
    return ReadRows(r.connection->db, r[kHealth], "checking the store", error, [](sqlite3_stmt*) {});
}

// A login that does not exist is no error: the call returns 1 with `found` 0 and leaves `account`
// as it was.
int SqliteStore::getAccount(const std::string& login, Account* account, int* found, std::string* error) {
    *found = 0;
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    sqlite3_stmt* s = r[kGetAccount];
    SqliteUse bindings(s);
    if (!BindText(s, 1, login)) return BindFailed(r.connection->db, error);
    return ReadRows(r.connection->db, s, "reading an account", error, [&](sqlite3_stmt* row) {
        ReadAccount(row, account);
        *found = 1;
    });
}

int SqliteStore::addAccount(const Account& account, std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* s = w.statements[kAddAccount];
        SqliteUse use(s);
        // The flags are stored as 0 or 1 whatever nonzero value the caller uses, and a creation
        // time of 0 is replaced by the current time.
        if (!BindText(s, 1, account.login) || !BindText(s, 2, account.passwordHash) ||
            !BindInt64(s, 3, account.locked ? 1 : 0) || !BindInt64(s, 4, account.admin ? 1 : 0) ||
            !BindInt64(s, 5, account.createdMs ? account.createdMs : WallClockMs()) ||
            !BindInt64(s, 6, account.intervalS) || !BindInt64(s, 7, account.south ? 1 : 0) ||
            !BindInt64(s, 8, account.west ? 1 : 0)) {
            return BindFailed(w.db, error);
        }
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) return 1;
        // A login already taken gets a message of its own, which can be shown to whoever is adding
        // the account; other failures carry SQLite's text.
        if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
            if (error) *error = "an account named " + account.login + " exists already";
        } else {
            SqliteSetError(w.db, "adding an account", error);
        }
        return 0;
    });
}

// Inside a write transaction: ends every web session of `login`.
int DeleteSessionsOf(Connection& w, const std::string& login, std::string* error) {
    // Takes no lock and starts no transaction, so it must be called from the body of
    // InWriteTransaction. An account with no sessions counts as success.
    sqlite3_stmt* s = w.statements[kDeleteSessionsOf];
    SqliteUse bindings(s);
    if (!BindText(s, 1, login)) return BindFailed(w.db, error);
    return StepDone(w.db, s, "removing an account's sessions", error);
}

// An UPDATE of one account's row that fails when there is no such account.
// With `endSessions`, the account's web sessions end in the same
// transaction, so a stolen cookie cannot outlive the change.
int UpdateAccount(SqliteStore* state, WriterStatement which, const std::string& login, const std::string* text,
                  int64_t value, int endSessions, std::string* error) {
    // Parameter ?2 is the text when `text` is given and the number otherwise, so `which` must be
    // an UPDATE with the login in ?1 and one value in ?2.
    return InWriteTransaction(state, error, [&](Connection& w) {
        {
            sqlite3_stmt* s = w.statements[which];
            SqliteUse bindings(s);
            if (!BindText(s, 1, login) || !(text ? BindText(s, 2, *text) : BindInt64(s, 2, value))) {
                return BindFailed(w.db, error);
            }
            if (!StepDone(w.db, s, "changing an account", error)) return 0;
            // SQLite counts the rows an UPDATE matched, even if the value was the same as before.
            // So 0 means that the login does not exist, and locking an account that is locked
            // already still succeeds.
            if (!sqlite3_changes(w.db)) return NoSuchAccount(login, error);
        }
        return endSessions ? DeleteSessionsOf(w, login, error) : 1;
    });
}

int SqliteStore::setPasswordHash(const std::string& login, const std::string& hash, std::string* error) {
    // A new password ends all of the account's sessions, including the one it may have been
    // changed from.
    return UpdateAccount(this, kSetHash, login, &hash, 0, 1, error);
}

int SqliteStore::setAccountLocked(const std::string& login, int locked, std::string* error) {
    // Sessions end when the account is locked but not when it is unlocked.
    return UpdateAccount(this, kSetLocked, login, nullptr, locked ? 1 : 0, locked ? 1 : 0, error);
}

int SqliteStore::deleteAccountSessions(const std::string& login, std::string* error) {
    // Does not look at the accounts table, so a login without an account or without sessions gives
    // success as well.
    return InWriteTransaction(this, error, [&](Connection& w) { return DeleteSessionsOf(w, login, error); });
}

int SqliteStore::deleteAccount(const std::string& login, int removePositions, std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* account = w.statements[kDeleteAccount];
        {
            SqliteUse bindings(account);
            if (!BindText(account, 1, login)) return BindFailed(w.db, error);
            if (!StepDone(w.db, account, "removing an account", error)) return 0;
        }
        // Must come before the loop: the next DELETE replaces the count that sqlite3_changes
        // returns. For an unknown login this stops before any of its other rows are touched.
        if (!sqlite3_changes(w.db)) return NoSuchAccount(login, error);
        // Its state too: a deleted account is never told silent.
        WriterStatement rest[] = {kDeleteFailuresOf, kDeleteLocksOf,     kDeleteSessionsOf,
                                  kDeleteStateOf,    kDeletePositionsOf, kDeleteIntakeOf};
        for (WriterStatement which : rest) {
            // A login's positions may be spread over the sorted table and the intake, so both are
            // emptied or both are kept. Other rows of the account go in either case.
            if ((which == kDeletePositionsOf || which == kDeleteIntakeOf) && !removePositions) continue;
            sqlite3_stmt* s = w.statements[which];
            SqliteUse bindings(s);
            if (!BindText(s, 1, login)) return BindFailed(w.db, error);
            if (!StepDone(w.db, s, "removing an account's rows", error)) return 0;
        }
        return 1;
    });
}

// Accounts come ordered by login. The list is complete only when this returns 1.
int SqliteStore::listAccounts(std::vector<Account>* out, std::string* error) {
    out->clear();
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    return ReadRows(r.connection->db, r[kListAccounts], "listing accounts", error, [&](sqlite3_stmt* row) {
        out->emplace_back();
        ReadAccount(row, &out->back());
    });
}

int SqliteStore::recordLoginFailure(const std::string& login, const std::string& address, int64_t nowMs,
                                    int64_t windowMs, int* count, std::string* error) {
    *count = 0;
    // The window is open at its start and closed at its end. With nowMs 100000 and windowMs 60000,
    // `since` is 40000: a failure at 40000 is forgotten and one at 40001 still counts. The same
    // value goes to the pruning and the counting, so the two agree on the edge.
    int64_t since = nowMs - windowMs;
    return InWriteTransaction(this, error, [&](Connection& w) {
        // Failures that left the window are forgotten here, so the table
        // holds at most one window's worth per login and address.
        sqlite3_stmt* prune = w.statements[kPruneFailures];
        {
            SqliteUse bindings(prune);
            if (!BindText(prune, 1, login) || !BindText(prune, 2, address) || !BindInt64(prune, 3, since)) {
                return BindFailed(w.db, error);
            }
            if (!StepDone(w.db, prune, "forgetting old login failures", error)) return 0;
        }
        sqlite3_stmt* insert = w.statements[kInsertFailure];
        {
            SqliteUse bindings(insert);
            if (!BindText(insert, 1, login) || !BindText(insert, 2, address) || !BindInt64(insert, 3, nowMs)) {
                return BindFailed(w.db, error);
            }
            if (!StepDone(w.db, insert, "recording a login failure", error)) return 0;
        }
        // Runs after the insert in the same transaction, so the count includes the failure just
        // recorded, and two failures at the same moment cannot both see the same count. Rows later
        // than nowMs, which a clock set back can leave behind, are not counted.
        sqlite3_stmt* counting = w.statements[kCountFailures];
        SqliteUse bindings(counting);
        if (!BindText(counting, 1, login) || !BindText(counting, 2, address) || !BindInt64(counting, 3, since) ||
            !BindInt64(counting, 4, nowMs)) {
            return BindFailed(w.db, error);
        }
        if (sqlite3_step(counting) != SQLITE_ROW) {
            SqliteSetError(w.db, "counting login failures", error);
            return 0;
        }
        *count = sqlite3_column_int(counting, 0);
        return 1;
    });
}

int SqliteStore::lockLoginForAddress(const std::string& login, const std::string& address, int64_t untilMs,
                                     std::string* error) {
    // A lock that exists for this login and address gets the new end time, whether that is later
    // or earlier than the old one.
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* s = w.statements[kSetAddressLock];
        SqliteUse bindings(s);
        if (!BindText(s, 1, login) || !BindText(s, 2, address) || !BindInt64(s, 3, untilMs)) {
            return BindFailed(w.db, error);
        }
        return StepDone(w.db, s, "locking a login for an address", error);
    });
}

// Gives 0 when there is no lock. A lock that has ended stays in the table until removeExpired
// takes it, so the caller has to compare the time with its own clock and not just test for
// nonzero.
int SqliteStore::loginLockedUntil(const std::string& login, const std::string& address, int64_t* untilMs,
                                  std::string* error) {
    *untilMs = 0;
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    sqlite3_stmt* s = r[kLockedUntil];
    SqliteUse bindings(s);
    if (!BindText(s, 1, login) || !BindText(s, 2, address)) return BindFailed(r.connection->db, error);
    return ReadRows(r.connection->db, s, "reading a login's lock", error,
                    [&](sqlite3_stmt* row) { *untilMs = sqlite3_column_int64(row, 0); });
}

int SqliteStore::addSession(const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                            std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* s = w.statements[kAddSession];
        SqliteUse bindings(s);
        if (!BindText(s, 1, tokenDigest) || !BindText(s, 2, login) || !BindInt64(s, 3, expiresMs)) {
            return BindFailed(w.db, error);
        }
        // `expiresMs` is a point in time, not a duration, and getSession compares it with the
        // nowMs it is given.
        return StepDone(w.db, s, "adding a session", error);
    });
}

// A session whose end is exactly nowMs is no longer found, which matches removeExpired, where rows
// at or before nowMs are removed. An expired session is therefore refused even if it has not been
// cleaned up yet. When none is found, `login` is left alone and the call returns 1.
int SqliteStore::getSession(const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                            std::string* error) {
    *found = 0;
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    sqlite3_stmt* s = r[kGetSession];
    SqliteUse bindings(s);
    if (!BindText(s, 1, tokenDigest) || !BindInt64(s, 2, nowMs)) return BindFailed(r.connection->db, error);
    return ReadRows(r.connection->db, s, "reading a session", error, [&](sqlite3_stmt* row) {
        *login = ColumnText(row, 0);
        *found = 1;
    });
}

int SqliteStore::deleteSession(const std::string& tokenDigest, std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* s = w.statements[kDeleteSession];
        SqliteUse bindings(s);
        if (!BindText(s, 1, tokenDigest)) return BindFailed(w.db, error);
        // A digest that matches no session is a success too, so logging out twice does no harm.
        return StepDone(w.db, s, "removing a session", error);
    });
}

// Removes the rows `which` finds at or before `untilMs`, one batch per
// transaction; `removed` gets their count.
int RemoveInBatches(SqliteStore* state, WriterStatement which, int64_t untilMs, const char* what, int64_t* removed,
                    std::string* error) {
    *removed = 0;
    // Each round takes and releases writerLock, so other writes get their turn between batches.
    // `removed` grows only after a batch has been committed, so after a failure it still tells
    // what is gone.
    for (;;) {
        int64_t batch = 0;
        int ok = InWriteTransaction(state, error, [&](Connection& w) {
            sqlite3_stmt* s = w.statements[which];
            SqliteUse bindings(s);
            // `which` must be a statement with the time in ?1 and the batch size in ?2, as the
            // three kExpire statements are.
            if (!BindInt64(s, 1, untilMs) || !BindInt64(s, 2, kPurgeBatch)) return BindFailed(w.db, error);
            if (!StepDone(w.db, s, what, error)) return 0;
            batch = sqlite3_changes64(w.db);
            return 1;
        });
        if (!ok) return 0;
        *removed += batch;
        if (batch < kPurgeBatch) return 1;
    }
}

int SqliteStore::removeExpired(int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed, std::string* error) {
    SqliteStore* state = this;
    // The && stops at the first failure, and the counts of the steps not reached are then left as
    // the caller had them. Failures are cut off at nowMs - failureWindowMs, the same edge
    // recordLoginFailure prunes at, so with the same window no failure that still counts is
    // removed.
    return RemoveInBatches(state, kExpireSessions, nowMs, "removing expired sessions", &removed->sessions, error) &&
           RemoveInBatches(state, kExpireFailures, nowMs - failureWindowMs, "removing old login failures",
                           &removed->failures, error) &&
           RemoveInBatches(state, kExpireLocks, nowMs, "removing ended address locks", &removed->locks, error);
}

int SqliteStore::setAccountSettings(const Account& settings, std::string* error) {
    // Takes an Account but writes just its interval, south and west; the password hash, the lock
    // and the other fields in `settings` are ignored, so they need not be filled in.
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* s = w.statements[kSetSettings];
        SqliteUse bindings(s);
        if (!BindText(s, 1, settings.login) || !BindInt64(s, 2, settings.intervalS) ||
            !BindInt64(s, 3, settings.south ? 1 : 0) || !BindInt64(s, 4, settings.west ? 1 : 0)) {
            return BindFailed(w.db, error);
        }
        if (!StepDone(w.db, s, "changing an account's settings", error)) return 0;
        return sqlite3_changes(w.db) ? 1 : NoSuchAccount(settings.login, error);
    });
}

// ---- Webhooks ----

int SqliteStore::addHook(Hook* hook, std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) {
        sqlite3_stmt* s = w.statements[kAddHook];
        SqliteUse bindings(s);
        if (!BindText(s, 1, hook->url) || !BindText(s, 2, hook->kinds) || !BindText(s, 3, hook->sealedSecret) ||
            !BindInt64(s, 4, hook->createdMs))
            return BindFailed(w.db, error);
        if (!StepDone(w.db, s, "adding a hook", error)) return 0;
        // Read before the commit, so the id is good only if the whole call returns 1.
        hook->id = sqlite3_last_insert_rowid(w.db);
        return 1;
    });
}

// The backlog is counted from the outbox by the query itself, so it includes deliveries that are
// leased or waiting for a retry. Times that were never set are NULL in the table and come out as
// 0.
int SqliteStore::listHooks(std::vector<HookStatus>* out, std::string* error) {
    out->clear();
    ReaderUse r(this, error);
    if (!r.connection) return 0;
    return ReadRows(r.connection->db, r[kListHooks], "listing hooks", error, [&](sqlite3_stmt* s) {
        HookStatus status;
        status.hook.id = sqlite3_column_int64(s, 0);
        status.hook.url = ColumnText(s, 1);
        status.hook.kinds = ColumnText(s, 2);
        status.hook.sealedSecret = ColumnText(s, 3);
        status.hook.createdMs = sqlite3_column_int64(s, 4);
        status.backlog = sqlite3_column_int64(s, 5);
        status.lastError = ColumnText(s, 6);
        status.lastErrorMs = sqlite3_column_int64(s, 7);
        status.lastSuccessMs = sqlite3_column_int64(s, 8);
        out->push_back(status);
    });
}

// An id that does not exist gives 1 with `found` 0. The hook and its outbox rows go in one
// transaction, so no waiting delivery is left behind for a hook that is gone.
int SqliteStore::deleteHook(int64_t id, int* found, std::string* error) {
    *found = 0;
    return InWriteTransaction(this, error, [&](Connection& w) {
        for (WriterStatement which : {kDeleteHook, kDeleteHookOutbox}) {
            sqlite3_stmt* s = w.statements[which];
            SqliteUse bindings(s);
            if (!BindInt64(s, 1, id)) return BindFailed(w.db, error);
            if (!StepDone(w.db, s, "removing a hook", error)) return 0;
            // Asked right after the hook's own DELETE, since the outbox's DELETE that follows
            // would replace the count.
            if (which == kDeleteHook) *found = sqlite3_changes(w.db) == 1;
        }
        return 1;
    });
}

// Works in two steps: a read finds what is due, then a write transaction leases those rows by
// moving their next attempt to leaseUntilMs. Should the caller stop before finishHookDelivery, a
// row comes due again by itself at that time. For the lease to hold, leaseUntilMs must be later
// than nowMs.
int SqliteStore::takeHookDeliveries(int64_t nowMs, int64_t leaseUntilMs, size_t limit, std::vector<HookDelivery>* out,
                                    std::string* error) {
    out->clear();
    std::vector<HookDelivery> due;
    {
        // Read without the write lock: most looks find nothing due.
        ReaderUse r(this, error);
        if (!r.connection) return 0;
        sqlite3_stmt* read = r[kDueHookDeliveries];
        SqliteUse bindings(read);
        if (!BindInt64(read, 1, nowMs) || !BindInt64(read, 2, static_cast<int64_t>(limit)))
            return BindFailed(r.connection->db, error);
        int ok = ReadRows(r.connection->db, read, "reading the hooks' outbox", error, [&](sqlite3_stmt* s) {
            HookDelivery d;
            d.hookId = sqlite3_column_int64(s, 0);
            d.eventId = sqlite3_column_int64(s, 1);
            d.attempts = sqlite3_column_int(s, 2);
            d.url = ColumnText(s, 3);
            d.sealedSecret = ColumnText(s, 4);
            ReadHookEvent(s, 5, &d.event);
            due.push_back(d);
        });
        if (!ok) return 0;
    }
    // Returns before a write transaction is started, so a look that finds nothing does not take
    // writerLock.
    if (due.empty()) return 1;
    std::vector<HookDelivery> taken;
    int ok = InWriteTransaction(this, error, [&](Connection& w) {
        taken.clear();
        sqlite3_stmt* s = w.statements[kLeaseHookDelivery];
        for (const HookDelivery& d : due) {
            SqliteUse use(s);
            if (!BindInt64(s, 1, d.hookId) || !BindInt64(s, 2, d.eventId) || !BindInt64(s, 3, leaseUntilMs) ||
                !BindInt64(s, 4, nowMs))
                return BindFailed(w.db, error);
            if (sqlite3_step(s) != SQLITE_DONE) {
                SqliteSetError(w.db, "taking a hook's delivery", error);
                return 0;
            }
            // With nowMs 1000 and leaseUntilMs 31000, two callers may both have read a row due at
            // 900. The first moves it to 31000; the second's UPDATE still asks for a time up to
            // 1000, changes no row and leaves the delivery out, so it is not sent twice.
            if (sqlite3_changes(w.db) == 1) taken.push_back(d);
        }
        return 1;
    });
    // Handed over only after the commit: after a rollback the rows are not leased, and another
    // caller may take them.
    if (ok) out->swap(taken);
    return ok;
}

int SqliteStore::finishHookDelivery(const HookOutcome& outcome, std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) {
        // Delivered and dropped both remove the outbox row, which lets the device's next event for
        // this hook come up, since kDueHookDeliveries offers just the oldest one waiting. Any
        // other result keeps the row with a new time for its next attempt.
        const int gone = outcome.result == kHookDelivered || outcome.result == kHookDropped;
        sqlite3_stmt* row = w.statements[gone ? kRemoveHookDelivery : kRetryHookDelivery];
        {
            SqliteUse bindings(row);
            if (!BindInt64(row, 1, outcome.hookId) || !BindInt64(row, 2, outcome.eventId))
                return BindFailed(w.db, error);
            // Only kRetryHookDelivery has parameters ?3 to ?5; binding them on the removing
            // statement would fail as out of range.
            if (!gone && (!BindInt64(row, 3, outcome.attempts) || !BindInt64(row, 4, outcome.nextAttemptMs) ||
                          !BindText(row, 5, outcome.error)))
                return BindFailed(w.db, error);
            if (!StepDone(w.db, row, "recording a hook's delivery", error)) return 0;
        }
        // A released delivery goes back to the outbox without touching the hook's own record of
        // its last success or error.
        if (outcome.result == kHookReleased) return 1;
        // A dropped delivery counts as an error on the hook, just like one to be retried, although
        // its outbox row is gone. If the hook was deleted in the meantime these statements change
        // no row, which is still a success.
        const int succeeded = outcome.result == kHookDelivered;
        sqlite3_stmt* hook = w.statements[succeeded ? kHookSucceeded : kHookFailed];
        SqliteUse bindings(hook);
        if (!BindInt64(hook, 1, outcome.hookId)) return BindFailed(w.db, error);
        if (succeeded ? !BindInt64(hook, 2, outcome.atMs)
                      : !BindText(hook, 2, outcome.error) || !BindInt64(hook, 3, outcome.atMs))
            return BindFailed(w.db, error);
        return StepDone(w.db, hook, "recording a hook's last delivery", error);
    });
}

}  // namespace

int SqliteStore::addZone(Zone* zone, std::string* error) {
    // Checked before the transaction, so a zone that is refused costs neither the lock nor a
    // write.
    if (!CheckZone(zone, error)) return 0;
    return InWriteTransaction(this, error, [&](Connection& w) { return SqliteInsertZone(w.db, zone, error); });
}

int SqliteStore::listZones(std::vector<Zone>* out, std::string* error) {
    ReaderUse r(this, error);
    // If no reader could be opened, ReaderUse has already set `error`, and the && keeps the null
    // connection from being used.
    return r.connection && SqliteListZones(r.connection->db, out, error);
}

int SqliteStore::deleteZone(const std::string& name, int* found, std::string* error) {
    return InWriteTransaction(this, error, [&](Connection& w) { return SqliteDeleteZone(w.db, name, found, error); });
}

int SqliteStore::readEvents(const EventQuery& query, std::vector<Event>* out, std::string* error) {
    ReaderUse r(this, error);
    return r.connection && SqliteReadEvents(r.connection->db, query, out, error);
}

int SqliteStore::markSilent(int64_t nowMs, std::vector<Event>* out, std::string* error) {
    const EventOptions options = GetEventOptions(this);
    int ok = InWriteTransaction(this, error,
                                [&](Connection& w) { return SqliteMarkSilent(w.db, nowMs, options, out, error); });
    if (!ok) {
        // The events found were rolled back with the transaction, or their commit could not be
        // synced, so the caller gets none and the listener is not told.
        out->clear();
        return 0;
    }
    NotifyEventListener(this, *out);
    return 1;
}

// Must be called on the same thread as the readPositions it asks about, as each thread has a value
// of its own.
int64_t SqliteLastReadSteps() { return lastReadSteps; }

// The order is the point here: schema, intake, writer statements, first log sync, checkpointer.
// Each `ok &&` skips the steps after a failure, and the single exit at the end deletes the store.
// On success the caller owns the returned store.
Store* OpenSqliteStore(const StoreLocation& location, int migrate, std::string* error) {
    if (location.sqlitePath.empty()) {
        if (error) *error = "no SQLite store file given";
        return nullptr;
    }
    SqliteStore* store = new SqliteStore;
    store->path = location.sqlitePath;
    store->busyTimeoutMs = location.sqliteBusyTimeoutMs;
    // The schema is checked (and made) before the writer's statements are
    // prepared, since they name its tables.
    sqlite3* db = SqliteOpenConnection(store->path, 1, store->busyTimeoutMs, error);
    if (!db) {
        delete store;
        return nullptr;
    }
    int ok = SqlitePrepareSchema(db, store->path, migrate, &store->version, error);
    // Handed to the store even if the schema step failed, so that deleting the store closes the
    // connection in either case.
    store->writer.db = db;
    ok = ok && IntakeOpen(&store->intake, db, store->path, store->busyTimeoutMs, error);
    // Tests move batches of a few rows, so a batch's every step is seen.
    if (const char* rows = std::getenv("VESTREL_TEST_INTAKE_BATCH")) {
        // atol gives 0 for text that is no number, so the batch is held at one row or more.
        store->intake.batchRows = static_cast<size_t>(std::max(1L, std::atol(rows)));
    }
    // Prepares in the enum's order, so each statement lands at the index of its name.
    for (int i = 0; ok && i < kWriterStatementCount; ++i) {
        sqlite3_stmt* s = SqlitePrepare(db, kWriterSql[i], error);
        if (s)
            store->writer.statements.push_back(s);
        else
            ok = 0;
    }
    // From here on the writer's commits leave the log's sync to
    // InWriteTransaction or the group commit. The first sync is made here,
    // before any other thread may sync the log: it also syncs the directory
    // of a log file just created, a one-time change of the file's state.
    ok = ok && SqliteExec(db, "PRAGMA synchronous=NORMAL", error);
    if (ok) {
        // InWriteTransaction sets this after each commit; before the first one it has to be set
        // here, so that a sync has a log file to work on.
        store->log = SqliteLogFile(db);
        ok = SqliteSyncLog(store->log, error);
    }
    if (ok) {
        // Started last, when the first sync has succeeded and the writer is ready for use.
        store->checkpointer = SqliteStartCheckpointer(db, store->path, store->busyTimeoutMs, error);
        ok = store->checkpointer != nullptr;
    }
    if (!ok) {
        // The destructor closes whatever had been opened by the time of the failure; `error`
        // already holds the message of the step that failed.
        delete store;
        return nullptr;
    }
    return store;
}
