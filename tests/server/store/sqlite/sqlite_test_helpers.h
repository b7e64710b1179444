// A fresh SQLite store in a temporary directory of its own for each test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/store/store.h"
#include "tests/server/store/make_position.h"

// Gives each test a directory that goes away with its TempDir, opens a store on a path inside it,
// and reads or changes the database file behind that store's back. The file helpers open a
// connection of their own, wait up to 30 seconds on a lock, and close it before returning. They
// don't pass SQLITE_OPEN_CREATE, so the file must already exist, made for instance through OpenAt.
struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vestrel-store-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated
        // buffer.
        buffer.push_back('\0');
        if (mkdtemp(buffer.data())) path = buffer.data();
    }
    ~TempDir() {
        // With an error_code remove_all reports instead of throwing, which a destructor must not
        // do.
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string File(const char* name) const { return path + "/" + name; }
};

inline Store* OpenAt(const std::string& path, int migrate, std::string* error) {
    StoreLocation location;
    location.sqlitePath = path;
    return OpenStore(location, migrate, error);
}

// One number from the file itself, through a connection of the test's own.
inline int64_t QueryFile(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // Stays -1 when opening or preparing fails or no row comes; a NULL column reads as 0.
    int64_t value = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 30000) == SQLITE_OK) {  // the store's checkpointer may hold a lock a moment
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            value = sqlite3_column_int64(s, 0);
        }
        // Must come before the close: sqlite3_close refuses a connection that still has a
        // statement.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
}

inline std::string QueryFileText(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_busy_timeout(db, 30000) == SQLITE_OK) {  // the store's checkpointer may hold a lock a moment
        sqlite3_stmt* s = nullptr;
        // A NULL column gives a null pointer, which a std::string can't be assigned from.
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
            sqlite3_column_text(s, 0)) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
}

inline int ExecFile(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    int ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
             sqlite3_busy_timeout(db, 30000) == SQLITE_OK &&
             sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}
