#include "server/store/sqlite/sqlite_db.h"

namespace {

// Long enough for a command-line tool's transaction in another process or a
// checkpoint; the server's own writes are serialised before they get here.
const int kBusyTimeoutMs = 10000;

}  // namespace

void SetSqliteError(sqlite3* db, const char* what, std::string* error) {
    if (!error) return;
    *error = std::string("SQLite: ") + what;
    if (db) {
        *error += ": ";
        *error += sqlite3_errmsg(db);
        const char* file = sqlite3_db_filename(db, "main");
        if (file && *file) {
            *error += " (";
            *error += file;
            *error += ")";
        }
    }
}

int ExecSqlite(sqlite3* db, const char* sql, std::string* error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return 1;
    if (error) {
        *error = std::string("SQLite: ") + (message ? message : sqlite3_errmsg(db));
        const char* file = sqlite3_db_filename(db, "main");
        if (file && *file) *error += std::string(" (") + file + ")";
    }
    sqlite3_free(message);
    return 0;
}

sqlite3_stmt* PrepareSqlite(sqlite3* db, const char* sql, std::string* error) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        SetSqliteError(db, "preparing a statement", error);
        sqlite3_finalize(statement);
        return nullptr;
    }
    return statement;
}

sqlite3* OpenSqliteConnection(const std::string& path, int create, std::string* error) {
    sqlite3* db = nullptr;
    // Each connection is used by one thread at a time (the writer under its
    // lock, readers from a pool), so SQLite's own per-connection mutex is not
    // needed.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        if (error) {
            *error = "SQLite: cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        }
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // WAL: readers never block the writer, and a commit is one append and
    // one sync. synchronous=FULL syncs the log at every commit, so a commit
    // that returned is on disk even if the power fails.
    sqlite3_stmt* mode = PrepareSqlite(db, "PRAGMA journal_mode=WAL", error);
    if (!mode) {
        sqlite3_close(db);
        return nullptr;
    }
    std::string journal;
    if (sqlite3_step(mode) == SQLITE_ROW) journal = ColumnText(mode, 0);
    else SetSqliteError(db, "setting WAL mode", error);
    sqlite3_finalize(mode);
    if (journal != "wal") {
        if (error && !journal.empty()) *error = "SQLite: " + path + " cannot use WAL mode (got " + journal + ")";
        sqlite3_close(db);
        return nullptr;
    }
    if (!ExecSqlite(db, "PRAGMA synchronous=FULL", error)) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void CloseSqliteConnection(sqlite3* db) {
    // sqlite3_close_v2 would defer; every statement is finalized by then.
    sqlite3_close(db);
}

int BindText(sqlite3_stmt* s, int index, const std::string& text) {
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

int BindInt64(sqlite3_stmt* s, int index, int64_t value) {
    return sqlite3_bind_int64(s, index, value) == SQLITE_OK;
}

int BindDouble(sqlite3_stmt* s, int index, double value) {
    return sqlite3_bind_double(s, index, value) == SQLITE_OK;
}

std::string ColumnText(sqlite3_stmt* s, int column) {
    const unsigned char* text = sqlite3_column_text(s, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(s, column)));
}
