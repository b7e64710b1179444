// Positions are taken into positions_intake in the order they come (one
// page a commit at its end) and moved into the login-ordered
// positions_sorted in batches much larger than the number of logins, a
// slice in each group commit's own transaction, so each login's leaf takes
// many rows at once. Readers see every row once: an intake row the batch
// has already moved is hidden by the cursor in positions_move.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// How far the batch being moved has got: intake rows with an id up to
// batchMaxId and a key up to (login, receivedMs, id) are in positions_sorted.
struct IntakeCursor {
    int64_t batchMaxId = 0;  // 0: no batch, nothing in the intake is hidden
    std::string login;
    int64_t receivedMs = 0;
    int64_t id = 0;
};

struct IntakeKey {
    std::string login;
    int64_t receivedMs = 0;
    int64_t id = 0;
};

// The writer's side, used under the store's writer lock.
struct IntakeMover {
    std::string path;
    int busyTimeoutMs = 0;
    // The intake's size at which a batch starts: 25 rows a login at once for
    // 10,000 logins, and what a read of the intake's tail walks at most.
    size_t batchRows = 250000;
    sqlite3_stmt* readCursor = nullptr;
    sqlite3_stmt* writeCursor = nullptr;
    sqlite3_stmt* moveRow = nullptr;
    sqlite3_stmt* deleteMoved = nullptr;
    sqlite3_stmt* firstId = nullptr;

    IntakeCursor cursor;          // as last committed
    std::vector<IntakeKey> keys;  // the batch's rows in key order
    size_t next = 0;              // keys[next] is the first not yet moved
    int64_t keysFor = 0;          // the batch (its largest id) the keys are of
    int64_t takenThrough = -1;    // ids up to here were in a batch (-1: not read yet)
    int64_t committedId = 0;      // the last row this store committed

    // What the running transaction leaves, adopted once it commits.
    IntakeCursor pendingCursor;
    int64_t pendingBatch = 0;
    int64_t pendingLastId = 0;
    size_t pendingNext = 0;
    int pendingChanged = 0;
    int pendingFinished = 0;

    // The batch's keys are read and sorted on a thread of its own, with a
    // connection of its own, so the committing thread never waits for it.
    std::mutex lock;  // guards the five below
    std::thread reader;
    int reading = 0;
    int ready = 0;
    int64_t retryAtMs = 0;  // after a failed read
    IntakeCursor readFor;
    std::vector<IntakeKey> read;
};

// Prepares the writer's statements on `db`; 0 and `error` on failure.
int IntakeOpen(IntakeMover* mover, sqlite3* db, const std::string& path, int busyTimeoutMs, std::string* error);
// Finalizes them and waits for a reading thread.
void IntakeClose(IntakeMover* mover);
// Inside a write transaction that has just appended `groupRows` rows, up
// to `lastId`: moves (or, once moved, deletes) one slice of the batch.
int IntakeStep(IntakeMover* mover, sqlite3* db, int64_t lastId, size_t groupRows, std::string* error);
// After that transaction: `committed` 1 if it committed, 0 if it was
// rolled back (its slice is then moved again).
void IntakeFinished(IntakeMover* mover, int committed);

// Reads positions_move's cursor, for IntakeReadCursor.
#define INTAKE_CURSOR_SQL "SELECT batch_max_id, moved_login, moved_ms, moved_id FROM positions_move"
// The cursor as the reading transaction on `db` sees it (`read` prepared
// from INTAKE_CURSOR_SQL).
int IntakeReadCursor(sqlite3* db, sqlite3_stmt* read, IntakeCursor* cursor, std::string* error);
// Binds `cursor` as parameters `first` to `first` + 3 (batch, login,
// received_ms, id); 1 on success.
int IntakeBindCursor(sqlite3_stmt* s, int first, const IntakeCursor& cursor);
