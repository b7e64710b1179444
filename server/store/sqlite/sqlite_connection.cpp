#include "server/store/sqlite/sqlite_connection.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "server/metrics/metrics.h"
#include "server/store/sqlite/sqlite_vfs.h"
#include "text/clock.h"

namespace {

// Debian's SQLite counts every allocation under one process-wide mutex
// (memory statistics on, no lookaside), which the committing thread and
// every thread that looks up a login then take turns at. Nothing here reads
// those statistics. Set before SQLite is first used, at load time.
const int kMemoryStatisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// The log's size, in pages, at which a checkpoint starts: four times
// SQLite's own default, since checkpoints run in the background, and a page
// written many times in between is copied into the database once (at
// 10 million positions it cut the bytes written a report by a fifth).
const int kCheckpointPages = 4000;
// With checkpoints in the background, the writer copies the last frames
// itself once no more than this many are left, and everything itself once
// the log has grown this large (64 MB).
const int kShortCheckpointPages = 250;
const int kInlineCheckpointPages = 4 * kCheckpointPages;

// A file's checkpoint failures, told rate-limited whichever connection and
// thread ran them.
struct CheckpointFaults {
    std::string path;
    std::mutex lock;
    RepeatedFault fault;
};

enum CheckpointResult { kCheckpointDone, kCheckpointBusy, kCheckpointFailed };

// Counts and tells a failed checkpoint, or the end of failures.
void TellCheckpoint(CheckpointFaults* faults, CheckpointResult result, const std::string& why) {
    int64_t count = 0;
    std::lock_guard<std::mutex> hold(faults->lock);
    if (result == kCheckpointDone) {
        if (FaultCleared(&faults->fault, &count)) {
            std::fprintf(stderr,
                         "vestrel-server: SQLite: checkpoints of %s succeed again"
                         " (failures since the last line: %lld)\n",
                         faults->path.c_str(), static_cast<long long>(count));
        }
        return;
    }
    CountCheckpointFailure();
    if (FaultLineDue(&faults->fault, MonotonicMs(), &count)) {
        std::fprintf(stderr,
                     "vestrel-server: SQLite: checkpoint of %s failed: %s (failures since the last line: %lld);"
                     " reports are still stored and synced in its log %s-wal, which grows until a checkpoint"
                     " succeeds\n",
                     faults->path.c_str(), why.c_str(), static_cast<long long>(count), faults->path.c_str());
    }
}

// One PASSIVE checkpoint on `db`, with `log` and `copied` the log's frames
// and those of them now in the main file. Busy is another connection
// checkpointing at the time. SQLite syncs the main file (and its failure
// fails the checkpoint) only when it copied the log up to its current end;
// a checkpoint that copied less leaves that sync to the one that reaches
// the end, before which the log never begins again.
CheckpointResult TryCheckpoint(sqlite3* db, const char* name, int* log, int* copied, std::string* why) {
    *log = 0;
    *copied = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, log, copied);
    if (rc == SQLITE_OK) return kCheckpointDone;
    if ((rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED) return kCheckpointBusy;
    *why = SqliteErrorText(db);
    return kCheckpointFailed;
}

// What a connection's log hook keeps between commits.
struct CheckpointWatch {
    CheckpointFaults own;
    CheckpointFaults* faults = &own;  // the checkpointer's while it runs
    int attemptAtPages = kCheckpointPages;
    SqliteCheckpointer* background = nullptr;
    int lastPages = 0;
};

}  // namespace

// The background checkpoints of one store: a thread with a connection of
// its own, woken by the writer's log hook.
struct SqliteCheckpointer {
    sqlite3* db = nullptr;
    sqlite3* writer = nullptr;
    CheckpointFaults faults;
    std::mutex lock;  // guards requested and stopping
    std::condition_variable wake;
    int requested = 0;
    int stopping = 0;
    std::atomic<int> pending{0};  // requested or running
    std::atomic<int> requestedAtPages{0};
    // The log's frames in the main file after its last checkpoint (0 once
    // the log began again), and the log's size before which a failed one
    // is not tried again.
    std::atomic<int> copiedPages{0};
    std::atomic<int> retryAtPages{0};
    std::thread thread;
};

namespace {

// Runs after every commit on the connection, in place of SQLite's automatic
// checkpoint, which ignores a failure: a sync of the main file that fails
// would go unseen while the log grows without end. The commit itself is
// committed by now, so the hook always answers SQLITE_OK.
int CheckpointAfterCommit(void* context, sqlite3* db, const char* name, int pages) {
    CheckpointWatch* watch = static_cast<CheckpointWatch*>(context);
    SqliteCheckpointer* background = watch->background;
    if (background && pages < watch->lastPages) background->copiedPages = 0;  // the log began again
    watch->lastPages = pages;
    if (pages < kCheckpointPages) return SQLITE_OK;
    if (background) {
        // A checkpoint from another connection never reaches the end of a
        // log that is written all the while, and only a log copied to its
        // end begins again from its start: so once the background is close,
        // the writer copies the rest itself (a few frames), and past the
        // cap everything, whatever it costs.
        int copied = background->copiedPages;
        int close = copied > 0 && pages - copied <= kShortCheckpointPages;
        int capped = pages >= kInlineCheckpointPages && pages >= watch->attemptAtPages;
        if (!close && !capped) {
            if (pages >= background->retryAtPages && !background->pending.exchange(1)) {
                background->requestedAtPages = pages;
                std::lock_guard<std::mutex> hold(background->lock);
                background->requested = 1;
                background->wake.notify_one();
            }
            return SQLITE_OK;
        }
    } else if (pages < watch->attemptAtPages) {
        return SQLITE_OK;
    }
    int log = 0, copied = 0;
    std::string why;
    CheckpointResult result = TryCheckpoint(db, name, &log, &copied, &why);
    // Only this connection writes, so a checkpoint here that copied the
    // whole log synced the main file: a success.
    if (result == kCheckpointFailed || (result == kCheckpointDone && copied == log))
        TellCheckpoint(watch->faults, result, why);
    // Each attempt copies the whole log into the main file again, so a
    // failing one waits until the log has grown by another threshold.
    watch->attemptAtPages = result == kCheckpointFailed ? pages + kCheckpointPages : kCheckpointPages;
    if (background) background->copiedPages = result == kCheckpointDone ? copied : 0;
    return SQLITE_OK;
}

// Syncs `file` through its VFS; 0 and `why` (SQLite's and the system's
// reason) when that fails.
int SyncFile(sqlite3_file* file, std::string* why) {
    errno = 0;
    int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    if (rc == SQLITE_OK) return 1;
    int reason = errno;
    *why = sqlite3_errstr(rc);
    if (reason != 0) *why += std::string(": ") + std::strerror(reason);
    return 0;
}

int SyncMainFile(sqlite3* db, std::string* why) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return 1;
    return SyncFile(file, why);
}

void CheckpointLoop(SqliteCheckpointer* c) {
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(c->lock);
            c->wake.wait(hold, [c] { return c->requested || c->stopping; });
            if (c->stopping) return;
            c->requested = 0;
        }
        int log = 0, copied = 0;
        std::string why;
        CheckpointResult result = TryCheckpoint(c->db, "main", &log, &copied, &why);
        // What it copied is synced here, so that the writer's checkpoint of
        // the log's last frames, which syncs the main file on the committing
        // thread, has only its own pages to write out.
        if (result == kCheckpointDone && !SyncMainFile(c->db, &why)) result = kCheckpointFailed;
        if (result == kCheckpointFailed) TellCheckpoint(&c->faults, result, why);
        if (result == kCheckpointDone) {
            c->copiedPages = copied;
            c->retryAtPages = 0;
        } else if (result == kCheckpointFailed) {
            c->retryAtPages = c->requestedAtPages + kCheckpointPages;
        }
        c->pending = 0;
    }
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
    watch->own.path = path;
    sqlite3_wal_hook(db, CheckpointAfterCommit, watch);
    return db;
}

SqliteCheckpointer* SqliteStartCheckpointer(sqlite3* writer, const std::string& path, int busyTimeoutMs,
                                            std::string* error) {
    SqliteCheckpointer* c = new SqliteCheckpointer;
    c->db = SqliteOpenConnection(path, 0, busyTimeoutMs, error);
    // A read opens the connection's view of the log, which a checkpoint needs.
    if (!c->db || !SqliteExec(c->db, "SELECT count(*) FROM sqlite_master", error)) {
        SqliteCloseConnection(c->db);
        delete c;
        return nullptr;
    }
    c->writer = writer;
    c->faults.path = path;
    CheckpointWatch* watch = static_cast<CheckpointWatch*>(sqlite3_wal_hook(writer, CheckpointAfterCommit, nullptr));
    watch->background = c;
    watch->faults = &c->faults;
    sqlite3_wal_hook(writer, CheckpointAfterCommit, watch);
    c->thread = std::thread(CheckpointLoop, c);
    return c;
}

void SqliteStopCheckpointer(SqliteCheckpointer* c) {
    if (!c) return;
    {
        std::lock_guard<std::mutex> hold(c->lock);
        c->stopping = 1;
        c->wake.notify_one();
    }
    c->thread.join();
    CheckpointWatch* watch = static_cast<CheckpointWatch*>(sqlite3_wal_hook(c->writer, CheckpointAfterCommit, nullptr));
    watch->background = nullptr;
    watch->faults = &watch->own;
    sqlite3_wal_hook(c->writer, CheckpointAfterCommit, watch);
    SqliteCloseConnection(c->db);
    delete c;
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
    std::string why;
    if (SyncFile(log, &why)) return 1;
    if (error) *error = "SQLite: syncing the log: " + why;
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
