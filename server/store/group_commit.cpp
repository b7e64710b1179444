// One committing thread (or a few). While a commit runs, new reports queue
// up; when it ends, the thread takes the whole queue as the next group: one
// AppendPositions (one transaction, one sync), then every report's answer,
// then the position listener. With several threads, a free one takes the
// queue while the others' commits run, so a report still waits for at most
// the commit running at its arrival and then its own.
//
// On a store that syncs its log apart (SQLite), one committing thread and
// one syncing thread form a pipeline instead: the committing thread commits
// a group without the sync and hands it on; the syncing thread takes every
// group handed on so far, syncs the log once for all of them, and only then
// answers them and tells the listeners. While it syncs, the committing
// thread commits the next group. It commits no further group until that one
// is taken by a sync, so a group is never synced by a sync that began
// before its commit returned, and reports that arrive meanwhile wait to
// form one larger group rather than many small ones.
#include "server/store/group_commit.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/metrics/metrics.h"
#include "server/store/deferred_notices.h"
#include "server/store/store_backend.h"

struct PendingPosition {
    CommitDone done;
    void* context;
};

// A group committed by the pipeline's committing thread, waiting for a sync.
struct CommittedGroup {
    std::vector<PendingPosition> answers;
    std::vector<Position> notices;
    std::vector<Event> events;
    int stored = 0;
};

struct CommitQueue {
    Store* store = nullptr;
    std::mutex lock;  // guards everything below but `threads`
    std::condition_variable wake;  // the committing threads wait on it
    std::vector<Position> positions;
    std::vector<PendingPosition> pending;
    int stopping = 0;
    int finished = 0;  // a thread has left on stopping; late reports are refused
    // The pipeline: groups committed since the last sync began, and whether
    // the committing thread has left (then the syncing thread leaves too,
    // once nothing waits).
    std::condition_variable syncWake;
    std::vector<CommittedGroup> committed;
    int committerLeft = 0;
    std::vector<std::thread> threads;
};

namespace {

void ObserveCommitSince(std::chrono::steady_clock::time_point started, size_t groupSize) {
    ObserveCommit(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count(),
        groupSize);
}

void TellNotStored(size_t reports, const std::string& error) {
    CountStoreError();
    std::fprintf(stderr, "vestrel-server: %zu reports not stored: %s\n", reports, error.c_str());
}

void CommitLoop(CommitQueue* queue) {
    std::vector<Position> group;
    std::vector<PendingPosition> answers;
    std::vector<Position> notices;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(queue->lock);
            queue->wake.wait(hold, [queue] { return !queue->pending.empty() || queue->stopping; });
            if (queue->pending.empty()) {
                queue->finished = 1;
                queue->wake.notify_all();  // the other committers leave too
                return;
            }
            group.swap(queue->positions);
            answers.swap(queue->pending);
        }
        std::string error;
        BeginDeferringNotices(&notices);
        const auto started = std::chrono::steady_clock::now();
        int stored = AppendPositions(queue->store, &group, &error);
        ObserveCommitSince(started, group.size());
        EndDeferringNotices();
        if (!stored) TellNotStored(group.size(), error);
        for (const PendingPosition& answer : answers) answer.done(answer.context, stored);
        if (!notices.empty()) NotifyPositionListener(queue->store, notices);
        group.clear();
        answers.clear();
        notices.clear();
    }
}

// The pipeline's committing thread.
void CommitUnsyncedLoop(CommitQueue* queue) {
    std::vector<Position> group;
    for (;;) {
        CommittedGroup done;
        {
            std::unique_lock<std::mutex> hold(queue->lock);
            queue->wake.wait(hold, [queue] {
                return queue->committed.empty() && (!queue->pending.empty() || queue->stopping);
            });
            if (queue->pending.empty()) {
                queue->finished = 1;
                queue->committerLeft = 1;
                queue->syncWake.notify_all();
                return;
            }
            group.swap(queue->positions);
            done.answers.swap(queue->pending);
        }
        std::string error;
        BeginDeferringNotices(&done.notices);
        BeginDeferringEvents(&done.events);
        const auto started = std::chrono::steady_clock::now();
        done.stored = AppendPositionsUnsynced(queue->store, &group, &error);
        ObserveCommitSince(started, group.size());
        EndDeferringEvents();
        EndDeferringNotices();
        if (!done.stored) TellNotStored(group.size(), error);
        group.clear();
        std::lock_guard<std::mutex> hold(queue->lock);
        queue->committed.push_back(std::move(done));
        queue->syncWake.notify_all();
    }
}

// The pipeline's syncing thread: one sync for every group committed before
// it began, then their answers (0 for all when it failed: committed but
// perhaps not on disk), then the listeners.
void SyncLoop(CommitQueue* queue) {
    std::vector<CommittedGroup> covered;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(queue->lock);
            queue->syncWake.wait(hold, [queue] { return !queue->committed.empty() || queue->committerLeft; });
            if (queue->committed.empty()) return;
            covered.swap(queue->committed);
            queue->wake.notify_all();  // the next group may commit beside this sync
        }
        size_t reports = 0;
        for (const CommittedGroup& g : covered) reports += g.stored ? g.answers.size() : 0;
        std::string error;
        int synced = reports == 0 || SyncLog(queue->store, &error);
        if (!synced) TellNotStored(reports, error);
        for (const CommittedGroup& g : covered) {
            for (const PendingPosition& answer : g.answers) answer.done(answer.context, g.stored && synced);
        }
        for (const CommittedGroup& g : covered) {
            if (!g.stored || !synced) continue;
            if (!g.notices.empty()) NotifyPositionListener(queue->store, g.notices);
            NotifyEventListener(queue->store, g.events);
        }
        covered.clear();
    }
}

}  // namespace

CommitQueue* StartCommitQueue(Store* store) { return StartCommitQueue(store, 1); }

CommitQueue* StartCommitQueue(Store* store, int committers) {
    CommitQueue* queue = new CommitQueue;
    queue->store = store;
    if (committers <= 1 && SyncsLogApart(store)) {
        queue->threads.emplace_back(CommitUnsyncedLoop, queue);
        queue->threads.emplace_back(SyncLoop, queue);
        return queue;
    }
    for (int i = 0; i < std::max(1, committers); ++i) queue->threads.emplace_back(CommitLoop, queue);
    return queue;
}

void SubmitPosition(CommitQueue* queue, const Position& position, CommitDone done, void* context) {
    {
        std::lock_guard<std::mutex> hold(queue->lock);
        if (!queue->finished) {
            queue->positions.push_back(position);
            queue->pending.push_back(PendingPosition{done, context});
            queue->wake.notify_one();
            return;
        }
    }
    done(context, 0);
}

void StopCommitQueue(CommitQueue* queue) {
    if (!queue) return;
    {
        std::lock_guard<std::mutex> hold(queue->lock);
        queue->stopping = 1;
        queue->wake.notify_all();
    }
    for (std::thread& thread : queue->threads) thread.join();
    delete queue;
}
