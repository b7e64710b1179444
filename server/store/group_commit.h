// Group commit: reports that arrive while a commit is running wait together
// and are stored by the next one, in one transaction and one sync. A report
// therefore waits for at most one commit after its own arrival, and the rate
// is not bounded by the disk's syncs per second.
#pragma once

#include "server/store/store.h"

struct CommitQueue;

// Called once for each submitted position, from the committing thread, with
// 1 when it is durable and 0 when the commit failed.
typedef void (*CommitDone)(void* context, int stored);

// Starts the committing thread on `store`; on a store that syncs its log
// apart (SQLite) also a syncing thread, so that each group's sync runs
// beside the next group's commit (group_commit.cpp).
CommitQueue* StartCommitQueue(Store* store);
// With `committers` threads: while one waits for its commit, the next takes
// what has queued and commits it beside it. Only for a store that runs
// commits side by side (PostgreSQL, which then syncs them together); on
// SQLite's one writer they would only wait for each other.
CommitQueue* StartCommitQueue(Store* store, int committers);
// Queues one position; `done` is always called exactly once, also when the
// queue is being stopped.
void SubmitPosition(CommitQueue* queue, const Position& position, CommitDone done, void* context);
// Commits what is queued, answers it, and ends the thread.
void StopCommitQueue(CommitQueue* queue);
