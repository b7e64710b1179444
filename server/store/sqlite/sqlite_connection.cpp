#include "server/store/sqlite/sqlite_connection.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "server/metrics/metrics.h"
#include "server/store/sqlite/sqlite_vfs.h"
#include "text/clock.h"

namespace {

// Debian's SQLite counts every allocation under one process-wide mutex
// (memory statistics on, no lookaside), which the committing thread and
// every thread that looks up a login then take turns at. Nothing here reads
// those statistics. Set before SQLite is first used, at load time.
const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// SQLite's own automatic checkpoint threshold, in log pages.
const int kCheckpointPages = 1000;

// What a connection's log hook keeps between commits.
struct CheckpointWatch {
    std::string path;
    int attemptAtPages = kCheckpointPages;
    RepeatedFault fault;
};

// Runs after every commit on the connection, in place of SQLite's automatic
// checkpoint, which ignores a failure: a sync of the main file that fails
// would go unseen while the log grows without end. The commit itself is
// durable in the log by now, so the hook always answers SQLITE_OK.
int CheckpointAfterCommit(void* context, sqlite3* db, const char* name, int pages) {
    CheckpointWatch* watch = static_cast<CheckpointWatch*>(context);
    if (pages < watch->attemptAtPages) return SQLITE_OK;
    int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    int64_t count = 0;
    // Busy: another connection is checkpointing; the next commit tries again.
    if (rc == SQLITE_OK || (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) {
        watch->attemptAtPages = kCheckpointPages;
        if (rc == SQLITE_OK && FaultCleared(&watch->fault, &count)) {
            std::fprintf(stderr,
                         "vestrel-server: SQLite: checkpoints of %s succeed again"
                         " (failures since the last line: %lld)\n",
                         watch->path.c_str(), static_cast<long long>(count));
        }
        return SQLITE_OK;
    }
    // Each attempt copies the whole log into the main file again, so a
    // failing one waits until the log has grown by another threshold.
    watch->attemptAtPages = pages + kCheckpointPages;
    CountCheckpointFailure();
    if (FaultLineDue(&watch->fault, MonotonicMs(), &count)) {
        std::fprintf(stderr,
                     "vestrel-server: SQLite: checkpoint of %s failed: %s (failures since the last line: %lld);"
                     " reports are still stored and synced in its log %s-wal, which grows until a checkpoint"
                     " succeeds\n",
                     watch->path.c_str(), SqliteErrorText(db).c_str(), static_cast<long long>(count),
                     watch->path.c_str());
    }
    return SQLITE_OK;
}

}  // namespace

int FaultLineDue(RepeatedFault* fault, int64_t nowMs, int64_t* count) {
    fault->failures += 1;
    if (fault->told && nowMs - fault->lastLineMs < kRepeatedFaultLineMs) return 0;
    *count = fault->failures;
    fault->failures = 0;
    fault->lastLineMs = nowMs;
    fault->told = 1;
    return 1;
}

int FaultCleared(RepeatedFault* fault, int64_t* count) {
    int due = fault->told;
    *count = fault->failures;
    *fault = RepeatedFault();
    return due;
}

std::string SqliteErrorText(sqlite3* db) {
    std::string text = sqlite3_errmsg(db);
    int code = sqlite3_extended_errcode(db) & 0xff;
    int reason = sqlite3_system_errno(db);
    if ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) && reason != 0) {
        text += ": ";
        text += std::strerror(reason);
    }
    return text;
}

int SqliteFileInPlace(sqlite3* db, std::string* error) {
    int moved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return 1;
    if (error) {
        const char* file = sqlite3_db_filename(db, "main");
        *error = std::string("SQLite: ") + (file ? file : "the database file") +
                 " was removed or replaced while open; restart the server on the file that should be used";
    }
    return 0;
}

void SqliteSetError(sqlite3* db, const char* what, std::string* error) {
    if (!error) return;
    *error = std::string("SQLite: ") + what;
    if (db) {
        *error += ": ";
        *error += SqliteErrorText(db);
        const char* file = sqlite3_db_filename(db, "main");
        if (file && *file) {
            *error += " (";
            *error += file;
            *error += ")";
        }
    }
}

int SqliteExec(sqlite3* db, const char* sql, std::string* error) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return 1;
    if (error) {
        *error = "SQLite: " + SqliteErrorText(db);
        const char* file = sqlite3_db_filename(db, "main");
        if (file && *file) *error += std::string(" (") + file + ")";
    }
    return 0;
}

sqlite3_stmt* SqlitePrepare(sqlite3* db, const char* sql, std::string* error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        SqliteSetError(db, "preparing a statement", error);
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

sqlite3* SqliteOpenConnection(const std::string& path, int create, int busyTimeoutMs, std::string* error) {
    sqlite3* db = nullptr;
    // Each connection is used by one thread at a time (the writer under its
    // lock, readers from a pool), so SQLite's own per-connection mutex is not
    // needed.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, StoreVfsName());
    if (rc != SQLITE_OK) {
        if (error) *error = "SQLite: cannot open " + path + ": " + (db ? SqliteErrorText(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, busyTimeoutMs);
    // WAL: readers never block the writer, and a commit is one append and
    // one sync. synchronous=FULL syncs the log at every commit, so a commit
    // that returned is on disk even if the power fails.
    sqlite3_stmt* mode = SqlitePrepare(db, "PRAGMA journal_mode=WAL", error);
    if (!mode) {
        sqlite3_close(db);
        return nullptr;
    }
    std::string journal;
    if (sqlite3_step(mode) == SQLITE_ROW)
        journal = ColumnText(mode, 0);
    else
        SqliteSetError(db, "setting WAL mode", error);
    sqlite3_finalize(mode);
    if (journal != "wal") {
        if (error && !journal.empty()) *error = "SQLite: " + path + " cannot use WAL mode (got " + journal + ")";
        sqlite3_close(db);
        return nullptr;
    }
    if (!SqliteExec(db, "PRAGMA synchronous=FULL", error)) {
        sqlite3_close(db);
        return nullptr;
    }
    CheckpointWatch* watch = new CheckpointWatch;
    watch->path = path;
    sqlite3_wal_hook(db, CheckpointAfterCommit, watch);
    return db;
}

sqlite3_file* SqliteLogFile(sqlite3* db) {
    sqlite3_file* log = nullptr;
    // Before the log is open this gives the (unopened) rollback journal.
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK) return nullptr;
    return log && log->pMethods ? log : nullptr;
}

// Why a frame of an answered commit is never lost, though the log is
// synced after COMMIT returns and while later commits write it: the sync
// covers every frame written before it began. SQLite writes the log from
// its start again (a restart) only once a checkpoint has copied every frame
// into the main file and synced that file (the checkpoint syncs the log
// first, and records its progress only after the main file's sync), and it
// syncs the new log header before the first frame after it; so an answered
// commit's frames are, at every moment, in the synced log or in the synced
// main file.
int SqliteSyncLog(sqlite3_file* log, std::string* error) {
    if (!log) {
        if (error) *error = "SQLite: the log to sync is not open";
        return 0;
    }
    errno = 0;
    int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    if (rc == SQLITE_OK) return 1;
    int reason = errno;
    if (error) {
        *error = std::string("SQLite: syncing the log: ") + sqlite3_errstr(rc);
        if (reason != 0) *error += std::string(": ") + std::strerror(reason);
    }
    return 0;
}

void SqliteCloseConnection(sqlite3* db) {
    if (!db) return;
    delete static_cast<CheckpointWatch*>(sqlite3_wal_hook(db, nullptr, nullptr));
    // sqlite3_close_v2 would defer; every statement is finalized by then.
    sqlite3_close(db);
}

int BindText(sqlite3_stmt* s, int index, const std::string& text) {
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

int BindInt64(sqlite3_stmt* s, int index, int64_t value) { return sqlite3_bind_int64(s, index, value) == SQLITE_OK; }

int BindDouble(sqlite3_stmt* s, int index, double value) { return sqlite3_bind_double(s, index, value) == SQLITE_OK; }

std::string ColumnText(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(s, column)));
}
