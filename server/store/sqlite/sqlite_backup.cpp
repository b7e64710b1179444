/*
 * Builds the copy under a temporary name and puts it in place only when it is complete.
 * SqliteBackupFile holds a read transaction on the source while CopyPages fills the temporary
 * database, then closes both connections before SyncPath and the rename. One `ok` flag carries the
 * outcome through these steps, so a failure skips the later ones and ends in removing the
 * temporary file.
 */
#include "server/store/sqlite/sqlite_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/store/sqlite/sqlite_connection.h"

namespace {

// Pages copied per step (4 MiB at the usual page size).
const int kPagesPerStep = 1024;
const int kBusyTimeoutMs = 10000;

int SyncPath(const std::string& path, int flags, std::string* error) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        if (error) *error = "cannot sync " + path + ": " + strerror(errno);
        // Closed only after the message is built, since close may change errno.
        if (fd >= 0) close(fd);
        return 0;
    }
    close(fd);
    return 1;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a.db" gives "/", "data/a.db" gives "data", and a bare "a.db" gives "." above.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Steps the backup to its end; the source's read transaction is open, so
// every step reads the one snapshot and none starts over.
int CopyPages(sqlite3* source, sqlite3* copy, const std::string& to, std::string* error) {
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (backup == nullptr) {
        SqliteSetError(copy, ("starting the copy into " + to).c_str(), error);
        return 0;
    }
    int rc = SQLITE_OK;
    while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        // A database of 2500 pages takes three steps: 1024, 1024 and 452, the last returning
        // SQLITE_DONE.
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(10);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        if (error) *error = "copying into " + to + ": " + sqlite3_errstr(rc);
        return 0;
    }
    // sqlite3_backup_finish leaves its own error on the destination connection, so it is looked
    // for here.
    if (sqlite3_errcode(copy) != SQLITE_OK) {
        SqliteSetError(copy, ("finishing the copy into " + to).c_str(), error);
        return 0;
    }
    return 1;
}

}  // namespace

int SqliteBackupFile(const std::string& from, const std::string& to, std::string* error) {
    sqlite3* source = SqliteOpenConnection(from, 0, kBusyTimeoutMs, error);
    if (source == nullptr) return 0;
    // The snapshot starts at the first read after BEGIN.
    if (!SqliteExec(source, "BEGIN", error) || !SqliteExec(source, "SELECT count(*) FROM sqlite_master", error)) {
        SqliteCloseConnection(source);
        return 0;
    }
    const std::string temporary = to + ".tmp";
    unlink(temporary.c_str());  // a copy left half done by an earlier run
    // SQLite could take a leftover journal for that of the new file and roll it back into it.
    unlink((temporary + "-journal").c_str());
    sqlite3* copy = nullptr;
    int rc = sqlite3_open_v2(temporary.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    int ok = rc == SQLITE_OK;
    if (!ok) {
        if (error)
            *error = "SQLite: cannot create " + temporary + ": " + (copy ? SqliteErrorText(copy) : sqlite3_errstr(rc));
    } else {
        ok = CopyPages(source, copy, to, error);
    }
    SqliteExec(source, "COMMIT", nullptr);
    SqliteCloseConnection(source);
    // The close comes before the test of `ok`, so the handle is released after a failed copy too.
    if (copy != nullptr && sqlite3_close(copy) != SQLITE_OK && ok) {
        if (error) *error = "SQLite: cannot close " + temporary;
        ok = 0;
    }
    // Synced before the rename, so that after a power cut `to` cannot name a file whose pages
    // never reached the disk.
    if (ok) ok = SyncPath(temporary, O_RDONLY, error);
    if (ok && rename(temporary.c_str(), to.c_str()) != 0) {
        if (error) *error = "cannot rename " + temporary + " to " + to + ": " + strerror(errno);
        ok = 0;
    }
    if (!ok) {
        unlink(temporary.c_str());
        return 0;
    }
    // The rename is a change to the folder, which needs its own sync to last.
    return SyncPath(FolderOf(to), O_RDONLY | O_DIRECTORY, error);
}
