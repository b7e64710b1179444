// A thin edge around the sqlite3 C API: open a connection with this store's
// settings, prepare once, bind, step, and always reset what was stepped, so
// no statement keeps a read open on a connection that writes next.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

// Opens `path` (creating it when `create` is 1) in WAL mode with
// synchronous=FULL and a busy time-out; null and `error` on failure.
sqlite3* OpenSqliteConnection(const std::string& path, int create, std::string* error);
void CloseSqliteConnection(sqlite3* db);

// Runs SQL that takes no parameters (pragmas, BEGIN, DDL).
int ExecSqlite(sqlite3* db, const char* sql, std::string* error);
// Prepares a statement kept for the life of the connection.
sqlite3_stmt* PrepareSqlite(sqlite3* db, const char* sql, std::string* error);

// One line naming what failed and SQLite's own message for `db`.
void SetSqliteError(sqlite3* db, const char* what, std::string* error);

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
