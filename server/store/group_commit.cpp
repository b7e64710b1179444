// One committing thread (or a few). While a commit runs, new reports queue
// up; when it ends, the thread takes the whole queue as the next group: one
// AppendPositions (one transaction, one sync), then every report's answer,
// then the position listener. With several threads, a free one takes the
// queue while the others' commits run, so a report still waits for at most
// the commit running at its arrival and then its own.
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

struct CommitQueue {
    Store* store = nullptr;
    std::mutex lock;  // guards everything below but `thread`
    std::condition_variable wake;
    std::vector<Position> positions;
    std::vector<PendingPosition> pending;
    int stopping = 0;
    int finished = 0;  // a thread has left on stopping; late reports are refused
    std::vector<std::thread> threads;
};

namespace {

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
        ObserveCommit(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count(),
            group.size());
        EndDeferringNotices();
        if (!stored) CountStoreError();
        if (!stored) std::fprintf(stderr, "vestrel-server: %zu reports not stored: %s\n", group.size(), error.c_str());
        for (const PendingPosition& answer : answers) answer.done(answer.context, stored);
        if (!notices.empty()) NotifyPositionListener(queue->store, notices);
        group.clear();
        answers.clear();
        notices.clear();
    }
}

}  // namespace

CommitQueue* StartCommitQueue(Store* store) { return StartCommitQueue(store, 1); }

CommitQueue* StartCommitQueue(Store* store, int committers) {
    CommitQueue* queue = new CommitQueue;
    queue->store = store;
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
