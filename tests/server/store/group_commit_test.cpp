// Group commit on a real SQLite file: every report answered exactly once,
// readable by another connection when answered 1 and announced to the
// listener only after its answer, reports that arrive during a commit
// stored together by the next one, and a failing store answering 0 to all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/store/group_commit.h"
#include "server/store/store.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"

namespace {

// What the test knows of one submitted report.
struct Report {
    std::atomic<int> answers{0};
    std::atomic<int> stored{-1};
    std::atomic<int> visible{-1};  // seen by another connection when answered
};

struct Harness {
    Store* store = nullptr;
    Store* observer = nullptr;  // a second connection to the same file
    std::vector<Report> reports;
    std::mutex lock;
    std::condition_variable changed;
    int answered = 0;
    // The listener runs once per commit, on the committing thread.
    int commits = 0;
    int committedPositions = 0;
    int announcedUnanswered = 0;  // told to the listener before their answer
    // While set, the first commit waits in the listener until every report
    // is submitted, so all the others arrive during one running commit.
    int holdFirstCommit = 0;
    int submitted = 0;
    // While set, the first commit waits in the listener until another
    // report is answered; heldUntilAnswered tells whether one was meanwhile.
    // (The listener is called under the store's lock, so a second
    // committer answers one group and then waits there too.)
    int holdFirstUntilAnswered = 0;
    int heldUntilAnswered = 0;

    explicit Harness(size_t count) : reports(count) {}

    int WaitFor(int* counter, int target) {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(120), [&] { return *counter >= target; });
    }
};

struct Context {
    Harness* harness;
    size_t index;
};

int64_t TimeOf(size_t index) { return 1000000 + static_cast<int64_t>(index); }
std::string LoginOf(size_t index) { return "device" + std::to_string(index % 10); }

void OnCommitted(void* opaque, const std::vector<Position>& committed) {
    Harness* h = static_cast<Harness*>(opaque);
    std::unique_lock<std::mutex> hold(h->lock);
    h->commits += 1;
    h->committedPositions += static_cast<int>(committed.size());
    h->changed.notify_all();
    for (const Position& p : committed) {
        size_t index = static_cast<size_t>(p.receivedMs - TimeOf(0));
        if (index < h->reports.size() && h->reports[index].answers == 0) h->announcedUnanswered += 1;
    }
    if (h->holdFirstUntilAnswered && h->commits == 1) {
        h->heldUntilAnswered = h->changed.wait_for(hold, std::chrono::seconds(60), [h] {
            return h->answered > 1;
        });
    }
    if (h->holdFirstCommit && h->commits == 1) {
        h->changed.wait_for(hold, std::chrono::seconds(120),
                            [h] { return h->submitted == static_cast<int>(h->reports.size()); });
    }
}

void OnDone(void* opaque, int stored) {
    Context* c = static_cast<Context*>(opaque);
    Harness* h = c->harness;
    Report& r = h->reports[c->index];
    r.stored = stored;
    if (h->observer) {
        std::vector<Position> found;
        std::string error;
        int64_t at = TimeOf(c->index);
        ReadPositions(h->observer, RangeOf(LoginOf(c->index), at, at + 1, 10), &found, &error);
        r.visible = found.size() == 1 ? 1 : 0;
    }
    r.answers += 1;
    std::lock_guard<std::mutex> hold(h->lock);
    h->answered += 1;
    h->changed.notify_all();
}

// Submits every report from `threads` threads at once.
void SubmitAll(Harness* h, CommitQueue* queue, std::vector<Context>* contexts, int threads) {
    size_t count = h->reports.size();
    contexts->resize(count);
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t) {
        submitters.emplace_back([=] {
            for (size_t i = static_cast<size_t>(t); i < count; i += static_cast<size_t>(threads)) {
                (*contexts)[i] = Context{h, i};
                Position p = MakePosition(LoginOf(i), TimeOf(i), static_cast<double>(i) / 1000, 0, 1);
                SubmitPosition(queue, p, OnDone, &(*contexts)[i]);
                std::lock_guard<std::mutex> hold(h->lock);
                h->submitted += 1;
                h->changed.notify_all();
            }
        });
    }
    for (std::thread& s : submitters) s.join();
}

struct GroupCommitTest : ::testing::Test {
    TempDir dir;
    std::string path;
    std::string error;
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        path = dir.File("vestrel-server.db");
    }
};

TEST_F(GroupCommitTest, ReportsArrivingDuringACommitAreStoredTogetherByTheNext) {
    const size_t kReports = 2000;
    Harness h(kReports);
    h.store = OpenAt(path, 0, &error);
    ASSERT_NE(h.store, nullptr) << error;
    h.observer = OpenAt(path, 0, &error);
    ASSERT_NE(h.observer, nullptr) << error;
    h.holdFirstCommit = 1;
    SetPositionListener(h.store, OnCommitted, &h);

    CommitQueue* queue = StartCommitQueue(h.store);
    std::vector<Context> contexts;
    SubmitAll(&h, queue, &contexts, 16);
    ASSERT_TRUE(h.WaitFor(&h.answered, static_cast<int>(kReports)));
    StopCommitQueue(queue);

    for (size_t i = 0; i < kReports; ++i) {
        ASSERT_EQ(h.reports[i].answers.load(), 1) << "report " << i;
        ASSERT_EQ(h.reports[i].stored.load(), 1) << "report " << i;
        ASSERT_EQ(h.reports[i].visible.load(), 1) << "report " << i << " answered before it was readable";
    }
    // The first commit took what had arrived when it began. On SQLite its
    // listener runs after its log's sync, on the syncing thread, while the
    // committing thread commits what had arrived by then as a second group,
    // which waits for that thread; everything else went into a third. On a
    // loaded machine the committing thread may wake only after every report
    // was queued, and then the first commit takes them all.
    EXPECT_GE(h.commits, 1);
    EXPECT_LE(h.commits, 3);
    EXPECT_EQ(h.committedPositions, static_cast<int>(kReports));
    EXPECT_EQ(h.announcedUnanswered, 0);

    SetPositionListener(h.store, nullptr, nullptr);
    CloseStore(h.observer);
    CloseStore(h.store);

    // Reopened: every report once, none twice.
    Store* reopened = OpenAt(path, 0, &error);
    ASSERT_NE(reopened, nullptr) << error;
    std::vector<Position> all;
    ASSERT_EQ(ReadPositions(reopened, RangeOf("", 0, TimeOf(kReports), kReports + 10), &all, &error), 1) << error;
    ASSERT_EQ(all.size(), kReports);
    for (size_t i = 0; i < kReports; ++i) {
        EXPECT_EQ(all[i].receivedMs, TimeOf(i));
        EXPECT_EQ(all[i].login, LoginOf(i));
    }
    CloseStore(reopened);
}

// With two committers, reports that arrive while one commit has not yet
// ended (held here in its listener) are committed and answered by the other
// meanwhile.
TEST_F(GroupCommitTest, TwoCommittersCommitTheNextGroupWhileOneIsStillBusy) {
    const size_t kReports = 50;
    Harness h(kReports);
    h.store = OpenAt(path, 0, &error);
    ASSERT_NE(h.store, nullptr) << error;
    h.holdFirstUntilAnswered = 1;
    SetPositionListener(h.store, OnCommitted, &h);

    CommitQueue* queue = StartCommitQueue(h.store, 2);
    std::vector<Context> contexts(kReports);
    contexts[0] = Context{&h, 0};
    SubmitPosition(queue, MakePosition(LoginOf(0), TimeOf(0), 0, 0, 1), OnDone, &contexts[0]);
    ASSERT_TRUE(h.WaitFor(&h.commits, 1));
    for (size_t i = 1; i < kReports; ++i) {
        contexts[i] = Context{&h, i};
        SubmitPosition(queue, MakePosition(LoginOf(i), TimeOf(i), static_cast<double>(i) / 1000, 0, 1), OnDone,
                       &contexts[i]);
    }
    ASSERT_TRUE(h.WaitFor(&h.answered, static_cast<int>(kReports)));
    StopCommitQueue(queue);
    EXPECT_TRUE(h.heldUntilAnswered) << "the other reports waited for the held commit";
    for (size_t i = 0; i < kReports; ++i) {
        EXPECT_EQ(h.reports[i].answers.load(), 1) << "report " << i;
        EXPECT_EQ(h.reports[i].stored.load(), 1) << "report " << i;
    }
    EXPECT_EQ(h.committedPositions, static_cast<int>(kReports));
    SetPositionListener(h.store, nullptr, nullptr);
    CloseStore(h.store);
}

TEST_F(GroupCommitTest, StoppingCommitsAndAnswersEverythingQueued) {
    const size_t kReports = 500;
    Harness h(kReports);
    h.store = OpenAt(path, 0, &error);
    ASSERT_NE(h.store, nullptr) << error;
    CommitQueue* queue = StartCommitQueue(h.store);
    std::vector<Context> contexts;
    SubmitAll(&h, queue, &contexts, 4);
    StopCommitQueue(queue);  // no waiting for answers before the stop

    EXPECT_EQ(h.answered, static_cast<int>(kReports));
    for (size_t i = 0; i < kReports; ++i) {
        ASSERT_EQ(h.reports[i].answers.load(), 1) << "report " << i;
        ASSERT_EQ(h.reports[i].stored.load(), 1) << "report " << i;
    }
    CloseStore(h.store);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), static_cast<int64_t>(kReports));
}

// While it lives, no file of this process may grow past a few kilobytes;
// a write beyond fails with EFBIG, as on a full disk (root is not stopped by
// file modes, but is by this limit).
struct FileSizeLimit {
    rlimit saved{};
    void (*savedHandler)(int) = nullptr;
    int active = 0;
    explicit FileSizeLimit(rlim_t bytes) {
        if (getrlimit(RLIMIT_FSIZE, &saved) != 0) return;
        savedHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit tight = saved;
        tight.rlim_cur = bytes;
        active = setrlimit(RLIMIT_FSIZE, &tight) == 0;
    }
    ~FileSizeLimit() {
        if (active) setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, savedHandler);
    }
};

TEST_F(GroupCommitTest, AFailingCommitAnswersZeroToEveryReportAndStoresNone) {
    const size_t kReports = 300;
    Harness h(kReports);
    h.store = OpenAt(path, 0, &error);
    ASSERT_NE(h.store, nullptr) << error;
    SetPositionListener(h.store, OnCommitted, &h);
    CommitQueue* queue = StartCommitQueue(h.store);
    std::vector<Context> contexts;
    {
        // Every commit's first log frame ends past 4 KiB, so none can
        // succeed while the limit holds.
        FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.active);
        SubmitAll(&h, queue, &contexts, 8);
        ASSERT_TRUE(h.WaitFor(&h.answered, static_cast<int>(kReports)));

        // A direct append says why.
        std::vector<Position> one = {MakePosition("direct", 1)};
        error.clear();
        EXPECT_EQ(AppendPositions(h.store, &one, &error), 0);
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(one[0].id, 0);
    }
    for (size_t i = 0; i < kReports; ++i) {
        ASSERT_EQ(h.reports[i].answers.load(), 1) << "report " << i;
        ASSERT_EQ(h.reports[i].stored.load(), 0) << "report " << i;
    }
    EXPECT_EQ(h.commits, 0);  // nothing was announced as committed

    // Once writes succeed again, the same queue and store work on, and the
    // failed reports were rolled back, not half kept.
    Harness after(1);
    std::vector<Context> afterContexts;
    SubmitAll(&after, queue, &afterContexts, 1);
    ASSERT_TRUE(after.WaitFor(&after.answered, 1));
    EXPECT_EQ(after.reports[0].stored.load(), 1);
    StopCommitQueue(queue);
    SetPositionListener(h.store, nullptr, nullptr);
    CloseStore(h.store);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), 1);
}

}  // namespace
