// The SQLite store under faults aimed at one file through a VFS of the
// test's own (fault_vfs.h): a report is answered 1 only once a sync of the
// log that began after its commit has returned, and 0 when that sync fails,
// while the next group commits meanwhile; a checkpoint that cannot sync the main file is told on standard
// error, rate-limited, while reports go on being stored; a read the disk
// fails is an I/O error with the system's reason, not a malformed image; a
// file removed or replaced under the store takes no more reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/store/group_commit.h"
#include "server/store/sqlite/sqlite_connection.h"
#include "server/store/store.h"
#include "tests/server/store/sqlite/fault_vfs.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"

namespace {

// Before any store is opened, so that the store's VFS is put over this one.
const int kFaultVfsRegistered = fault_vfs::Register();

// Standard error goes to a file while it lives.
struct CapturedStderr {
    std::string path;
    int saved = -1;
    explicit CapturedStderr(const std::string& file) : path(file) {
        std::fflush(stderr);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        saved = dup(2);
        dup2(fd, 2);
        close(fd);
    }
    ~CapturedStderr() { Restore(); }
    void Restore() {
        if (saved < 0) return;
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        saved = -1;
    }
    std::vector<std::string> LinesWith(const std::string& part) {
        std::fflush(stderr);
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (line.find(part) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }
};

struct SqliteFaultsTest : ::testing::Test {
    TempDir dir;
    std::string path;
    std::string error;
    void SetUp() override {
        ASSERT_EQ(kFaultVfsRegistered, 1);
        ASSERT_FALSE(dir.path.empty());
        path = dir.File("vestrel-server.db");
    }
    void TearDown() override {
        FaultVfs().failMainSyncs = 0;
        FaultVfs().failWalSyncs = 0;
        FaultVfs().readErrno = 0;
    }
};

// ---- Each answer 1 comes after the log's sync ----

struct SyncWatch {
    std::mutex lock;
    std::condition_variable changed;
    int answered = 0;
    int answeredOne = 0;
    int answeredBeforeSync = 0;  // no log sync begun after its submission had ended
};

struct SyncContext {
    SyncWatch* watch;
    long syncsBegunAtSubmit;
};

void CheckSyncedAtAnswer(void* opaque, int stored) {
    SyncContext* c = static_cast<SyncContext*>(opaque);
    SyncWatch* w = c->watch;
    // The report was committed after its submission, so only a log sync
    // that began after that can have made it durable.
    int unsynced = FaultVfs().walSyncedBegun.load() <= c->syncsBegunAtSubmit;
    std::lock_guard<std::mutex> hold(w->lock);
    w->answered += 1;
    if (stored) {
        w->answeredOne += 1;
        if (unsynced) w->answeredBeforeSync += 1;
    }
    w->changed.notify_all();
}

TEST_F(SqliteFaultsTest, EveryGroupCommitSyncsTheLogBeforeItsReportsAreAnswered) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    CommitQueue* queue = StartCommitQueue(store);
    const int kThreads = 8, kEach = 150;
    SyncWatch watch;
    std::vector<SyncContext> contexts(kThreads * kEach, SyncContext{&watch, 0});
    long syncsBefore = FaultVfs().walSyncedBegun.load();
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                int n = t * kEach + i;
                contexts[n].syncsBegunAtSubmit = FaultVfs().walSyncsBegun.load();
                SubmitPosition(queue, MakePosition("device" + std::to_string(t), n), CheckSyncedAtAnswer, &contexts[n]);
                // Spread over many group commits, not one.
                if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& s : senders) s.join();
    {
        std::unique_lock<std::mutex> hold(watch.lock);
        ASSERT_TRUE(watch.changed.wait_for(hold, std::chrono::seconds(120),
                                           [&] { return watch.answered == kThreads * kEach; }));
    }
    StopCommitQueue(queue);
    CloseStore(store);
    EXPECT_EQ(watch.answeredOne, kThreads * kEach);
    EXPECT_EQ(watch.answeredBeforeSync, 0) << "reports answered 1 before a log sync that began after them";
    // The VFS saw the log at all (else the check above proves nothing).
    EXPECT_GT(FaultVfs().walSyncedBegun.load(), syncsBefore);
}

// What the test knows of a few reports, each answered once.
struct Answers {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> stored;  // -1 until answered
    explicit Answers(size_t count) : stored(count, -1) {}
    int Of(size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return stored[i];
    }
    int WaitAll() {
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(120), [&] {
            for (int s : stored) {
                if (s < 0) return false;
            }
            return true;
        });
    }
};

struct AnswerContext {
    Answers* answers;
    size_t index;
};

void RecordAnswer(void* opaque, int stored) {
    AnswerContext* c = static_cast<AnswerContext*>(opaque);
    std::lock_guard<std::mutex> hold(c->answers->lock);
    c->answers->stored[c->index] = stored;
    c->answers->changed.notify_all();
}

// Log syncs held in the VFS until the test lets one through.
struct HeldLogSyncs {
    FaultVfsState& vfs = FaultVfs();
    HeldLogSyncs() {
        std::lock_guard<std::mutex> hold(vfs.holdLock);
        vfs.holdWalSyncs = 1;
        vfs.passWalSyncs = 0;
    }
    ~HeldLogSyncs() {
        std::lock_guard<std::mutex> hold(vfs.holdLock);
        vfs.holdWalSyncs = 0;
        vfs.holdChanged.notify_all();
    }
    // Until a sync waits and none has been let through unused.
    int WaitForAHeldSync() {
        std::unique_lock<std::mutex> hold(vfs.holdLock);
        return vfs.holdChanged.wait_for(hold, std::chrono::seconds(60),
                                        [&] { return vfs.heldWalSyncs == 1 && vfs.passWalSyncs == 0; });
    }
    void PassOne() {
        std::lock_guard<std::mutex> hold(vfs.holdLock);
        vfs.passWalSyncs += 1;
        vfs.holdChanged.notify_all();
    }
};

// Polls another connection, a bounded number of times.
int WaitUntilStoredRows(const std::string& path, int64_t rows) {
    for (int i = 0; i < 6000; ++i) {
        if (QueryFile(path, "SELECT count(*) FROM positions") == rows) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

TEST_F(SqliteFaultsTest, TheNextGroupCommitsDuringALogSyncAndWaitsForASyncBegunAfterIt) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    // A first frame in the log, so that no commit below starts a new log
    // (whose header the committing thread syncs itself).
    std::vector<Position> warm = {MakePosition("warm", 1)};
    ASSERT_EQ(AppendPositions(store, &warm, &error), 1) << error;
    CommitQueue* queue = StartCommitQueue(store);
    Answers answers(2);
    AnswerContext first{&answers, 0}, second{&answers, 1};
    {
        HeldLogSyncs held;
        SubmitPosition(queue, MakePosition("first", 10), RecordAnswer, &first);
        ASSERT_TRUE(held.WaitForAHeldSync());
        EXPECT_EQ(answers.Of(0), -1) << "answered while its log sync had not returned";

        // The second report is committed (readable elsewhere) while the
        // first group's sync still runs.
        SubmitPosition(queue, MakePosition("second", 20), RecordAnswer, &second);
        ASSERT_TRUE(WaitUntilStoredRows(path, 3)) << "no commit while the log synced";

        // That sync began before the second commit, so it answers only the first.
        held.PassOne();
        {
            std::unique_lock<std::mutex> hold(answers.lock);
            ASSERT_TRUE(
                answers.changed.wait_for(hold, std::chrono::seconds(60), [&] { return answers.stored[0] >= 0; }));
        }
        EXPECT_EQ(answers.Of(0), 1);
        ASSERT_TRUE(held.WaitForAHeldSync());
        EXPECT_EQ(answers.Of(1), -1) << "answered by a log sync that began before its commit";
    }
    ASSERT_TRUE(answers.WaitAll());
    EXPECT_EQ(answers.Of(1), 1);
    StopCommitQueue(queue);
    CloseStore(store);
}

TEST_F(SqliteFaultsTest, AFailedLogSyncAnswersZeroToEveryReportOfTheGroupsItCovered) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<Position> warm = {MakePosition("warm", 1)};
    ASSERT_EQ(AppendPositions(store, &warm, &error), 1) << error;
    CapturedStderr log(dir.File("stderr"));
    CommitQueue* queue = StartCommitQueue(store);
    const size_t kReports = 200;
    Answers answers(kReports + 1);
    std::vector<AnswerContext> contexts;
    for (size_t i = 0; i <= kReports; ++i) contexts.push_back(AnswerContext{&answers, i});
    FaultVfs().failWalSyncs = 1;
    long failedBefore = FaultVfs().failedWalSyncs.load();
    std::vector<std::thread> senders;
    for (size_t t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (size_t i = t; i < kReports; i += 4) {
                SubmitPosition(queue, MakePosition("device" + std::to_string(t), 100 + static_cast<int64_t>(i)),
                               RecordAnswer, &contexts[i]);
            }
        });
    }
    for (std::thread& s : senders) s.join();
    {
        std::unique_lock<std::mutex> hold(answers.lock);
        ASSERT_TRUE(answers.changed.wait_for(hold, std::chrono::seconds(120), [&] {
            for (size_t i = 0; i < kReports; ++i) {
                if (answers.stored[i] < 0) return false;
            }
            return true;
        }));
    }
    FaultVfs().failWalSyncs = 0;
    EXPECT_GT(FaultVfs().failedWalSyncs.load(), failedBefore);
    for (size_t i = 0; i < kReports; ++i) ASSERT_EQ(answers.Of(i), 0) << "report " << i;
    std::vector<std::string> lines = log.LinesWith("reports not stored");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("disk I/O error: " + std::string(std::strerror(EIO))), std::string::npos) << lines[0];

    // Though the log would sync again, nothing more is answered 1: the
    // frames the failed sync held may be gone, and a later commit's would
    // be lost behind them at the next start. The store says why, its health
    // check fails, and a restarted store takes reports again.
    SubmitPosition(queue, MakePosition("after", 1000), RecordAnswer, &contexts[kReports]);
    ASSERT_TRUE(answers.WaitAll());
    EXPECT_EQ(answers.Of(kReports), 0);
    std::string why;
    EXPECT_EQ(CheckStoreHealth(store, &why), 0);
    EXPECT_NE(why.find("restarted"), std::string::npos) << why;
    Account account = MakeAccount("later");
    EXPECT_EQ(AddAccount(store, account, &why), 0);
    StopCommitQueue(queue);
    CloseStore(store);
    store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<Position> again = {MakePosition("again", 2000)};
    EXPECT_EQ(AppendPositions(store, &again, &error), 1) << error;
    CloseStore(store);
}

// ---- A failing checkpoint is told, once a minute, and reports go on ----

std::vector<Position> BulkyPositions(int count, int64_t firstMs) {
    std::vector<Position> positions;
    for (int i = 0; i < count; ++i) {
        positions.push_back(MakePosition("bulky", firstMs + i, 1, 2, 3, std::string(900, 'a' + i % 26)));
    }
    return positions;
}

TEST_F(SqliteFaultsTest, AFailingCheckpointIsLoggedRateLimitedWhileReportsAreStillStored) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    CapturedStderr log(dir.File("stderr"));
    FaultVfs().failMainSyncs = 1;
    long failedBefore = FaultVfs().failedMainSyncs.load();
    // About ten log pages a commit: tens of thousands of pages, so several
    // checkpoints are tried (and fail) in well under a minute.
    const int kCommits = 3000, kEach = 8;
    int64_t at = 0;
    for (int c = 0; c < kCommits; ++c, at += kEach) {
        std::vector<Position> batch = BulkyPositions(kEach, at);
        ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << "commit " << c << ": " << error;
    }
    long failed = FaultVfs().failedMainSyncs.load() - failedBefore;
    EXPECT_GE(failed, 2) << "the test never made a checkpoint fail twice";
    std::vector<std::string> lines = log.LinesWith("checkpoint of " + path + " failed");
    ASSERT_EQ(lines.size(), 1u) << "one line for " << failed << " failures within a minute";
    EXPECT_NE(lines[0].find("disk I/O error: " + std::string(std::strerror(EIO))), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("(failures since the last line: 1)"), std::string::npos) << lines[0];
    // Everything was committed to the log; the main file lags behind it.
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), at);
    struct stat wal;
    ASSERT_EQ(stat((path + "-wal").c_str(), &wal), 0);
    EXPECT_GT(wal.st_size, 4 * 1024 * 1024);

    // Once the disk syncs again, the next checkpoint succeeds and says so.
    FaultVfs().failMainSyncs = 0;
    for (int c = 0; c < 1000 && log.LinesWith("succeed again").empty(); ++c, at += kEach) {
        std::vector<Position> batch = BulkyPositions(kEach, at);
        ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << error;
    }
    std::vector<std::string> again = log.LinesWith("checkpoints of " + path + " succeed again");
    ASSERT_EQ(again.size(), 1u);
    // A checkpoint may have failed in the background after the count above.
    failed = FaultVfs().failedMainSyncs.load() - failedBefore;
    EXPECT_NE(again[0].find("(failures since the last line: " + std::to_string(failed - 1) + ")"), std::string::npos)
        << again[0];
    CloseStore(store);
    log.Restore();
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), at);
}

// Checkpoints run on a thread of their own, so the committing thread copies
// few pages; yet under commits without pause the log still begins again
// from its start, far below the size at which the writer would copy
// everything itself.
TEST_F(SqliteFaultsTest, CheckpointsRunBesideTheCommitsAndTheLogStaysSmallUnderContinuousCommits) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    const long allBefore = MainWrites().load(), mineBefore = MainWritesOnThisThread();
    // About ten log pages a commit: some 25,000 pages in all, of 4 KiB.
    const int kCommits = 2500, kEach = 8;
    const off_t kCap = 12 * 1000 * 4096;
    off_t largest = 0;
    int64_t at = 0;
    for (int c = 0; c < kCommits; ++c, at += kEach) {
        std::vector<Position> batch = BulkyPositions(kEach, at);
        ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << "commit " << c << ": " << error;
        struct stat wal;
        if (stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > largest) largest = wal.st_size;
    }
    const long all = MainWrites().load() - allBefore, mine = MainWritesOnThisThread() - mineBefore;
    CloseStore(store);
    EXPECT_LT(largest, kCap) << "the log never began again";
    EXPECT_GT(all, 1000) << "nothing was checkpointed";
    EXPECT_LT(mine, all / 2) << "the committing thread copied " << mine << " of " << all << " pages";
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), at);
}

TEST(RepeatedFault, ALineAtOnceThenAtMostOneAMinuteCountingTheFailuresBetween) {
    struct Step {
        int64_t atMs;
        int due;
        int64_t count;  // when due
    };
    const Step steps[] = {
        {1000, 1, 1}, {1001, 0, 0}, {30000, 0, 0}, {60999, 0, 0}, {61000, 1, 4}, {61001, 0, 0}, {200000, 1, 2},
    };
    RepeatedFault fault;
    for (const Step& step : steps) {
        int64_t count = -1;
        EXPECT_EQ(FaultLineDue(&fault, step.atMs, &count), step.due) << "at " << step.atMs;
        if (step.due) {
            EXPECT_EQ(count, step.count) << "at " << step.atMs;
        }
    }
    int64_t count = -1;
    EXPECT_EQ(FaultLineDue(&fault, 200001, &count), 0);
    EXPECT_EQ(FaultCleared(&fault, &count), 1);
    EXPECT_EQ(count, 1);
    // A new fault after the end is told at once, however soon.
    EXPECT_EQ(FaultLineDue(&fault, 200002, &count), 1);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(FaultCleared(&fault, &count), 1);
    // Ending again without a fault between tells nothing.
    EXPECT_EQ(FaultCleared(&fault, &count), 0);
}

// ---- A read the disk fails is an I/O error ----

TEST_F(SqliteFaultsTest, AReadTheDiskFailsIsAnIoErrorWithTheSystemsReasonNotAMalformedImage) {
    // Enough rows that reading them all needs pages no connection has read
    // yet; closing checkpoints them into the main file.
    {
        Store* store = OpenAt(path, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        for (int c = 0; c < 20; ++c) {
            std::vector<Position> batch = BulkyPositions(50, c * 50);
            ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << error;
        }
        CloseStore(store);
    }
    struct stat file;
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    struct Case {
        int systemError;
        const char* operation;
    };
    const Case cases[] = {{EIO, "read"}, {EIO, "append"}, {ENXIO, "read"}, {ENXIO, "append"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " failing with " + std::strerror(c.systemError));
        Store* store = OpenAt(path, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        // The schema and one row are read while the disk still works.
        std::vector<Position> rows;
        ASSERT_EQ(LatestPositions(store, "bulky", &rows, &error), 1) << error;
        std::vector<Position> one = {MakePosition("warm", 1)};
        ASSERT_EQ(AppendPositions(store, &one, &error), 1) << error;

        FaultVfs().failReadsOf = file.st_ino;
        FaultVfs().readErrno = c.systemError;
        error.clear();
        int ok;
        if (std::string(c.operation) == "read") {
            ok = ReadPositions(store, RangeOf("", 0, 1000000, 100000), &rows, &error);
        } else {
            // Rows between the stored ones: pages that this connection has
            // not read.
            std::vector<Position> batch;
            for (int i = 0; i < 200; ++i) batch.push_back(MakePosition("middle", 500 + i));
            ok = AppendPositions(store, &batch, &error);
        }
        FaultVfs().readErrno = 0;
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(error.find("malformed"), std::string::npos) << error;
        EXPECT_NE(error.find("disk I/O error: " + std::string(std::strerror(c.systemError))), std::string::npos)
            << error;
        CloseStore(store);
    }
}

// ---- A file removed or replaced under the store ----

TEST_F(SqliteFaultsTest, AStoreWhoseFileWasRemovedOrReplacedAnswersZeroAndSaysWhy) {
    // What was committed after such a change would live only in a log that
    // the next start cannot read back (the close's checkpoint even writes it
    // into the removed file), so no report may be answered 1 for it.
    for (const char* change : {"removed", "replaced"}) {
        SCOPED_TRACE(change);
        std::string file = dir.File(change);
        Store* store = OpenAt(file, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        std::vector<Position> first = {MakePosition("alice", 1)};
        ASSERT_EQ(AppendPositions(store, &first, &error), 1) << error;
        if (std::string(change) == "removed") {
            ASSERT_EQ(unlink(file.c_str()), 0);
        } else {
            // As a backup copied back over it would be.
            std::string other = dir.File("other");
            std::ofstream(other) << "another file";
            ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
        }
        std::vector<Position> later = {MakePosition("alice", 2)};
        error.clear();
        EXPECT_EQ(AppendPositions(store, &later, &error), 0);
        EXPECT_NE(error.find(file + " was removed or replaced while open"), std::string::npos) << error;
        CloseStore(store);
    }
}

}  // namespace
