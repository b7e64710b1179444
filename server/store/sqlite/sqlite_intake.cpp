#include "server/store/sqlite/sqlite_intake.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "server/store/sqlite/sqlite_connection.h"
#include "text/clock.h"

namespace {

const char* const kWriteCursorSql =
    "UPDATE positions_move SET batch_max_id = ?1, moved_login = ?2, moved_ms = ?3, moved_id = ?4";
// Copied from the intake row itself: one removed meanwhile (purged, or its
// account deleted, perhaps by another process) is simply not found.
const char* const kMoveRowSql =
    "INSERT OR IGNORE INTO positions_sorted(login, received_ms, id, latitude, longitude, speed, address) "
    "SELECT login, received_ms, id, latitude, longitude, speed, address FROM positions_intake WHERE id = ?1";
// The moved rows are at the intake's start: a walk from there. Only rows
// the cursor hides go, so a row the batch did not hold stays readable.
const char* const kDeleteMovedSql =
    "DELETE FROM positions_intake WHERE rowid IN (SELECT rowid FROM positions_intake "
    "WHERE id <= ?1 AND (login, received_ms, id) <= (?2, ?3, ?4) ORDER BY id LIMIT ?5)";
const char* const kFirstIdSql = "SELECT coalesce(min(id) - 1, 0) FROM positions_intake";
const char* const kReadKeysSql =
    "SELECT login, received_ms, id FROM positions_intake WHERE id <= ?1 AND (login, received_ms, id) > (?2, ?3, ?4)";

const int64_t kRetryReadMs = 1000;

int KeyLess(const IntakeKey& a, const IntakeKey& b) {
    if (a.login != b.login) return a.login < b.login;
    if (a.receivedMs != b.receivedMs) return a.receivedMs < b.receivedMs;
    return a.id < b.id;
}

int SameCursor(const IntakeCursor& a, const IntakeCursor& b) {
    return a.batchMaxId == b.batchMaxId && a.login == b.login && a.receivedMs == b.receivedMs && a.id == b.id;
}

// A cursor before every row: a batch from its start.
IntakeCursor BatchStart(int64_t batchMaxId) {
    IntakeCursor c;
    c.batchMaxId = batchMaxId;
    c.receivedMs = std::numeric_limits<int64_t>::min();
    c.id = std::numeric_limits<int64_t>::min();
    return c;
}

// The keys of the rows of `from`'s batch after its cursor, in key order.
int ReadKeys(const std::string& path, int busyTimeoutMs, const IntakeCursor& from, std::vector<IntakeKey>* out) {
    std::string error;
    sqlite3* db = SqliteOpenConnection(path, 0, busyTimeoutMs, &error);
    if (!db) return 0;
    sqlite3_stmt* s = SqlitePrepare(db, kReadKeysSql, &error);
    int ok = s && IntakeBindCursor(s, 1, from);
    while (ok) {
        int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            ok = 0;
            break;
        }
        out->emplace_back();
        IntakeKey& k = out->back();
        k.login = ColumnText(s, 0);
        k.receivedMs = sqlite3_column_int64(s, 1);
        k.id = sqlite3_column_int64(s, 2);
    }
    sqlite3_finalize(s);
    SqliteCloseConnection(db);
    if (ok) std::sort(out->begin(), out->end(), KeyLess);
    return ok;
}

// Starts reading `from`'s keys unless a read runs or one failed lately.
// Called with mover->lock held.
void ReadInBackground(IntakeMover* mover, const IntakeCursor& from) {
    if (mover->reading || MonotonicMs() < mover->retryAtMs) return;
    if (mover->reader.joinable()) mover->reader.join();  // finished: `reading` is 0
    mover->reading = 1;
    mover->ready = 0;
    mover->readFor = from;
    mover->read.clear();
    mover->reader = std::thread([mover, from] {
        std::vector<IntakeKey> keys;
        int ok = ReadKeys(mover->path, mover->busyTimeoutMs, from, &keys);
        std::lock_guard<std::mutex> hold(mover->lock);
        mover->read.swap(keys);
        mover->ready = ok;
        mover->reading = 0;
        if (!ok) mover->retryAtMs = MonotonicMs() + kRetryReadMs;
    });
}

int WriteCursor(IntakeMover* mover, sqlite3* db, const IntakeCursor& c, std::string* error) {
    sqlite3_stmt* s = mover->writeCursor;
    SqliteUse use(s);
    if (!IntakeBindCursor(s, 1, c)) {
        SqliteSetError(db, "binding a parameter", error);
        return 0;
    }
    if (sqlite3_step(s) == SQLITE_DONE) return 1;
    SqliteSetError(db, "recording the intake's move", error);
    return 0;
}

// Takes the read keys if they are `want`'s. Called with mover->lock held.
int TakeKeys(IntakeMover* mover, const IntakeCursor& want) {
    if (!mover->ready || !SameCursor(mover->readFor, want)) return 0;
    mover->keys.swap(mover->read);
    mover->read.clear();
    mover->ready = 0;
    mover->next = 0;
    mover->keysFor = want.batchMaxId;
    return 1;
}

}  // namespace

int IntakeBindCursor(sqlite3_stmt* s, int first, const IntakeCursor& c) {
    return BindInt64(s, first, c.batchMaxId) && BindText(s, first + 1, c.login) &&
           BindInt64(s, first + 2, c.receivedMs) && BindInt64(s, first + 3, c.id);
}

int IntakeReadCursor(sqlite3* db, sqlite3_stmt* read, IntakeCursor* cursor, std::string* error) {
    SqliteUse use(read);
    if (sqlite3_step(read) != SQLITE_ROW) {
        SqliteSetError(db, "reading the intake's move", error);
        return 0;
    }
    cursor->batchMaxId = sqlite3_column_int64(read, 0);
    cursor->login = ColumnText(read, 1);
    cursor->receivedMs = sqlite3_column_int64(read, 2);
    cursor->id = sqlite3_column_int64(read, 3);
    return 1;
}

int IntakeOpen(IntakeMover* mover, sqlite3* db, const std::string& path, int busyTimeoutMs, std::string* error) {
    mover->path = path;
    mover->busyTimeoutMs = busyTimeoutMs;
    mover->readCursor = SqlitePrepare(db, INTAKE_CURSOR_SQL, error);
    mover->writeCursor = mover->readCursor ? SqlitePrepare(db, kWriteCursorSql, error) : nullptr;
    mover->moveRow = mover->writeCursor ? SqlitePrepare(db, kMoveRowSql, error) : nullptr;
    mover->deleteMoved = mover->moveRow ? SqlitePrepare(db, kDeleteMovedSql, error) : nullptr;
    mover->firstId = mover->deleteMoved ? SqlitePrepare(db, kFirstIdSql, error) : nullptr;
    return mover->firstId != nullptr;
}

void IntakeClose(IntakeMover* mover) {
    if (mover->reader.joinable()) mover->reader.join();
    for (sqlite3_stmt** s :
         {&mover->readCursor, &mover->writeCursor, &mover->moveRow, &mover->deleteMoved, &mover->firstId}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
}

int IntakeStep(IntakeMover* mover, sqlite3* db, int64_t lastId, size_t groupRows, std::string* error) {
    // Twice the group's size, so the move keeps ahead of the intake, and
    // enough to make a slice worth its statements; no more, since the
    // group's answers wait for it.
    const size_t budget = std::max(2 * groupRows, std::min<size_t>(256, mover->batchRows / 8 + 1));
    mover->pendingChanged = 0;
    mover->pendingFinished = 0;
    mover->pendingLastId = lastId;
    IntakeCursor stored;
    if (!IntakeReadCursor(db, mover->readCursor, &stored, error)) return 0;
    if (!SameCursor(stored, mover->cursor)) {
        // Another process moved rows, or this is the first step: the keys
        // in memory (if any) are read again from where the table says.
        mover->cursor = stored;
        mover->keysFor = 0;
        mover->keys.clear();
        mover->next = 0;
    }
    if (mover->takenThrough < 0) {
        SqliteUse use(mover->firstId);
        if (sqlite3_step(mover->firstId) != SQLITE_ROW) {
            SqliteSetError(db, "reading the intake", error);
            return 0;
        }
        mover->takenThrough = sqlite3_column_int64(mover->firstId, 0);
    }
    int64_t batch = mover->cursor.batchMaxId;
    {
        std::lock_guard<std::mutex> hold(mover->lock);
        if (batch == 0) {
            // A new batch once the intake holds enough rows past the last.
            if (mover->keysFor <= mover->takenThrough &&
                !(mover->ready && mover->readFor.batchMaxId > mover->takenThrough && TakeKeys(mover, mover->readFor))) {
                // Up to the last committed row: this transaction's rows are
                // not yet there for the reading connection to see.
                if (mover->committedId - mover->takenThrough >= static_cast<int64_t>(mover->batchRows))
                    ReadInBackground(mover, BatchStart(mover->committedId));
                return 1;
            }
            batch = mover->keysFor;
        } else if (mover->keysFor != batch && !TakeKeys(mover, mover->cursor)) {
            ReadInBackground(mover, mover->cursor);
            return 1;
        }
    }
    mover->pendingBatch = batch;
    if (mover->next < mover->keys.size()) {
        const size_t end = std::min(mover->keys.size(), mover->next + budget);
        for (size_t i = mover->next; i < end; ++i) {
            SqliteUse use(mover->moveRow);
            if (!BindInt64(mover->moveRow, 1, mover->keys[i].id)) {
                SqliteSetError(db, "binding a parameter", error);
                return 0;
            }
            if (sqlite3_step(mover->moveRow) != SQLITE_DONE) {
                SqliteSetError(db, "moving positions from the intake", error);
                return 0;
            }
        }
        const IntakeKey& last = mover->keys[end - 1];
        mover->pendingCursor.batchMaxId = batch;
        mover->pendingCursor.login = last.login;
        mover->pendingCursor.receivedMs = last.receivedMs;
        mover->pendingCursor.id = last.id;
        mover->pendingNext = end;
        mover->pendingChanged = 1;
        return WriteCursor(mover, db, mover->pendingCursor, error);
    }
    if (mover->cursor.batchMaxId == 0) {
        // Nothing was left to move (the rows went meanwhile): no batch.
        mover->pendingFinished = 1;
        return 1;
    }
    // Every row of the batch is in positions_sorted: its intake copies go.
    const int64_t deletions = static_cast<int64_t>(budget) * 2;
    SqliteUse use(mover->deleteMoved);
    // The committed cursor: the batch (`batch`) and its last key.
    if (!IntakeBindCursor(mover->deleteMoved, 1, mover->cursor) || !BindInt64(mover->deleteMoved, 5, deletions)) {
        SqliteSetError(db, "binding a parameter", error);
        return 0;
    }
    if (sqlite3_step(mover->deleteMoved) != SQLITE_DONE) {
        SqliteSetError(db, "removing moved positions from the intake", error);
        return 0;
    }
    if (sqlite3_changes64(db) >= deletions) return 1;
    mover->pendingFinished = 1;
    return WriteCursor(mover, db, IntakeCursor(), error);
}

void IntakeFinished(IntakeMover* mover, int committed) {
    if (committed) mover->committedId = std::max(mover->committedId, mover->pendingLastId);
    mover->pendingLastId = 0;
    if (committed && mover->pendingChanged) {
        mover->cursor = mover->pendingCursor;
        mover->next = mover->pendingNext;
    }
    if (committed && mover->pendingFinished) {
        mover->takenThrough = std::max(mover->takenThrough, mover->pendingBatch);
        mover->cursor = IntakeCursor();
        mover->keysFor = 0;
        mover->keys.clear();
        mover->next = 0;
    }
    mover->pendingChanged = 0;
    mover->pendingFinished = 0;
}
