// A thin edge around the sqlite3 C API: open a connection with this store's
// settings, prepare once, bind, step, and always reset what was stepped, so
// no statement keeps a read open on a connection that writes next.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// Opens `path` (creating it when `create` is 1) in WAL mode with
// synchronous=FULL, waiting up to `busyTimeoutMs` for another connection's
// lock before a statement fails as busy; null and `error` on failure. The
// connection checkpoints the log itself after its commits (unless a
// checkpointer runs them, below) and says on standard error when a
// checkpoint fails (see RepeatedFault).
sqlite3* SqliteOpenConnection(const std::string& path, int create, int busyTimeoutMs, std::string* error);
void SqliteCloseConnection(sqlite3* db);

// Checkpoints of the log into the main file on a thread and connection of
// their own, woken by `writer`'s commits once the log passes the threshold,
// so that the committing thread copies no pages itself but the last few of
// a log (so that the log begins again from its start) and, past a hard cap,
// all of them. Failures are told as RepeatedFault says. Started on the
// writer's thread before other threads use it; stopped before the writer
// is closed. Null and `error` when its connection cannot be opened.
struct SqliteCheckpointer;
SqliteCheckpointer* SqliteStartCheckpointer(sqlite3* writer, const std::string& path, int busyTimeoutMs,
                                            std::string* error);
void SqliteStopCheckpointer(SqliteCheckpointer* checkpointer);

// The write-ahead log's file as the connection's VFS opened it, or null
// while `db` has no log open. Asked on the thread that uses `db`; the file
// stays the same while the connection lives (its journal mode never
// changes), so another thread may then sync it (SqliteSyncLog).
sqlite3_file* SqliteLogFile(sqlite3* db);
// Syncs `log` through its VFS, from any thread, also while the connection
// writes to it (the unix VFS's sync is an fsync of the descriptor, and the
// store's and the tests' VFSs only forward it); 0 and `error` (with the
// system's reason) when the sync fails. A connection with synchronous=NORMAL
// leaves this to its caller after each COMMIT.
int SqliteSyncLog(sqlite3_file* log, std::string* error);

// Runs SQL that takes no parameters (pragmas, BEGIN, DDL).
int SqliteExec(sqlite3* db, const char* sql, std::string* error);
// Prepares a statement kept for the life of the connection.
sqlite3_stmt* SqlitePrepare(sqlite3* db, const char* sql, std::string* error);

// One line naming what failed and SQLite's own message for `db`.
void SqliteSetError(sqlite3* db, const char* what, std::string* error);
// SQLite's message for the last error on `db`; for an I/O error or a file
// that cannot be opened, followed by the system's reason.
std::string SqliteErrorText(sqlite3* db);
// 1 while the main file of `db` is still the file at its path; 0 and
// `error` once it was removed or replaced, when a commit would go into a
// log that no later start of the server reads back.
int SqliteFileInPlace(sqlite3* db, std::string* error);

// A fault that may repeat at every commit (a checkpoint whose sync fails)
// is told at once, then at most once a minute, each line with the count of
// failures since the one before.
struct RepeatedFault {
    int64_t lastLineMs = 0;
    int64_t failures = 0;  // since the last line
    int told = 0;          // a line was written since the fault last cleared
};
const int64_t kRepeatedFaultLineMs = 60000;
// Counts a failure at `nowMs`; 1 when a line is due, with `count` the
// failures it tells of (this one included).
int FaultLineDue(RepeatedFault* fault, int64_t nowMs, int64_t* count);
// The fault has ended: 1 when a line told of it (so its end is told too),
// with `count` the failures since that line.
int FaultCleared(RepeatedFault* fault, int64_t* count);

// Resets and unbinds a prepared statement when it goes out of scope, so an
// early return never leaves a read transaction open.
struct SqliteUse {
    sqlite3_stmt* statement;
    explicit SqliteUse(sqlite3_stmt* s) : statement(s) {}
    ~SqliteUse() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
    SqliteUse(const SqliteUse&) = delete;
    SqliteUse& operator=(const SqliteUse&) = delete;
};

// Binders that return 1 on success (SQLITE_OK).
int BindText(sqlite3_stmt* s, int index, const std::string& text);
int BindInt64(sqlite3_stmt* s, int index, int64_t value);
int BindDouble(sqlite3_stmt* s, int index, double value);
std::string ColumnText(sqlite3_stmt* s, int column);

// The virtual machine steps of the calling thread's last ReadPositions on a
// SQLite store: its cost in rows visited, which a page must not grow with
// how far into its range it starts.
int64_t SqliteLastReadSteps();
