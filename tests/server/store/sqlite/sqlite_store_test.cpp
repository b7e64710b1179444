// The SQLite store through store.h, each test on a real file: the contract
// both stores keep, and what is SQLite's own (the cost of a page in steps,
// other connections on the same file, the busy time-out, what it refuses to
// open).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/store/sqlite/sqlite_connection.h"
#include "server/store/store.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"
#include "tests/server/store/store_contract.h"

namespace {

struct SqliteContractBackend : ContractBackend {
    TempDir dir;
    StoreLocation Location() override {
        StoreLocation location;
        location.sqlitePath = dir.File("vestrel-server.db");
        return location;
    }
    int64_t Number(const std::string& sql) override { return QueryFile(dir.File("vestrel-server.db"), sql.c_str()); }
};

ContractBackend* MakeSqliteContractBackend() { return new SqliteContractBackend; }

INSTANTIATE_TEST_SUITE_P(Store, StoreContract,
                         ::testing::Values(ContractBackendKind{"sqlite", MakeSqliteContractBackend}),
                         ContractBackendName);

struct SqliteStoreTest : ::testing::Test {
    TempDir dir;
    std::string path;
    Store* store = nullptr;
    std::string error;

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        path = dir.File("vestrel-server.db");
        store = OpenAt(path, 0, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    void TearDown() override { CloseStore(store); }
    void Reopen() {
        CloseStore(store);
        store = OpenAt(path, 0, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    void Append(std::vector<Position> positions) { ASSERT_EQ(AppendPositions(store, &positions, &error), 1) << error; }
};

TEST_F(SqliteStoreTest, APageCostsTheSameAtTheEndOfALongRangeAsAtItsStart) {
    // 20,000 positions of two logins: first each at its own millisecond, then
    // the same again all at one millisecond, where only the id tells the
    // pages apart. A page that walks the index from the range's start again
    // costs steps in proportion to the rows before it.
    const int kRows = 20000;
    const size_t kPage = 100;
    std::vector<Position> batch;
    for (int i = 0; i < kRows; ++i) batch.push_back(MakePosition(i % 2 ? "bob" : "alice", 1000 + i));
    Append(batch);
    for (Position& p : batch) p.receivedMs = 500000;
    Append(batch);

    struct Case {
        const char* login;
        int64_t fromMs, toMs;
        size_t rows;
    } cases[] = {
        {"", 1000, 1000 + kRows, kRows},
        {"alice", 1000, 1000 + kRows, kRows / 2},
        {"", 500000, 500001, kRows},
        {"alice", 500000, 500001, kRows / 2},
    };
    // First with the rows still in the intake, then moved into login order.
    for (int moved = 0; moved < 2; ++moved) {
        if (moved) {
            ::setenv("VESTREL_TEST_INTAKE_BATCH", "8192", 1);
            Reopen();
            // Each commit moves a slice; one row each, of a login and a time
            // outside the ranges read.
            for (int guard = 0; guard < 5000 && QueryFile(path, "SELECT count(*) FROM positions_sorted") < 2 * kRows;
                 ++guard) {
                Append({MakePosition("zz", 10)});
            }
            ::unsetenv("VESTREL_TEST_INTAKE_BATCH");
            ASSERT_GE(QueryFile(path, "SELECT count(*) FROM positions_sorted"), 2 * kRows);
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(moved ? "moved" : "in the intake") + ", login '" + c.login + "' from " +
                         std::to_string(c.fromMs));
            std::vector<Position> chunk;
            PositionQuery query = RangeOf(c.login, c.fromMs, c.toMs, kPage);
            int64_t firstSteps = -1, lastSteps = -1;
            size_t rows = 0;
            for (int guard = 0; guard < kRows; ++guard) {
                ASSERT_EQ(ReadPositions(store, query, &chunk, &error), 1) << error;
                if (chunk.size() < kPage) break;
                if (firstSteps < 0) firstSteps = SqliteLastReadSteps();
                lastSteps = SqliteLastReadSteps();
                rows += chunk.size();
                query.afterMs = chunk.back().receivedMs;
                query.afterId = chunk.back().id;
            }
            EXPECT_EQ(rows, c.rows);
            ASSERT_GT(firstSteps, 0);
            EXPECT_LE(lastSteps, 2 * firstSteps) << "first page " << firstSteps << " steps, last " << lastSteps;
        }
    }
}

// Every position, read in pages of `page` rows from the start of time.
std::vector<Position> ReadAll(Store* store, const std::string& login, size_t page) {
    std::vector<Position> all, chunk;
    std::string error;
    PositionQuery query = RangeOf(login, 0, INT64_MAX, page);
    for (int guard = 0; guard < 100000; ++guard) {
        EXPECT_EQ(ReadPositions(store, query, &chunk, &error), 1) << error;
        all.insert(all.end(), chunk.begin(), chunk.end());
        if (chunk.size() < page) break;
        query.afterMs = chunk.back().receivedMs;
        query.afterId = chunk.back().id;
    }
    return all;
}

std::vector<int64_t> IdsOf(const std::vector<Position>& positions) {
    std::vector<int64_t> ids;
    for (const Position& p : positions) ids.push_back(p.id);
    return ids;
}

TEST_F(SqliteStoreTest, PositionsMovedInBatchesAreReadOnceEachAtEveryStepOfTheMove) {
    // Batches of 64 rows, moved a few rows a commit: every read in between
    // (pages of a login and of all, the latest of each login) must see each
    // stored position once, whether it is still in the intake, moved, or
    // moved with its intake copy not yet removed; so must a reopened store
    // in the middle of a batch, and a purge.
    ::setenv("VESTREL_TEST_INTAKE_BATCH", "64", 1);
    Reopen();
    const char* const logins[] = {"a", "b", "c", "d"};
    std::vector<Position> model;  // every stored position
    auto before = [](const Position& x, const Position& y) {
        return x.receivedMs != y.receivedMs ? x.receivedMs < y.receivedMs : x.id < y.id;
    };
    int sawBatch = 0;
    unsigned seed = 7;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int commit = 0; commit < 600; ++commit) {
        std::vector<Position> group;
        const unsigned rows = 1 + next(7);
        for (unsigned i = 0; i < rows; ++i) {
            // Mostly later, some at the same millisecond, a few earlier.
            const int64_t ms = 100000 + commit * 10 + (next(5) == 0 ? -static_cast<int64_t>(next(300)) : next(3));
            group.push_back(MakePosition(logins[next(4)], ms, 40 + commit * 0.001));
        }
        ASSERT_EQ(AppendPositions(store, &group, &error), 1) << error;  // gives the ids
        model.insert(model.end(), group.begin(), group.end());
        if (commit == 300) Reopen();
        if (commit == 450) {
            int64_t removed = 0;
            ASSERT_EQ(PurgePositions(store, "b", 100000 + 2000, &removed, &error), 1) << error;
            ASSERT_EQ(PurgeOldestPositions(store, 100000 + 1000, 1000000, &removed, &error), 1) << error;
            std::vector<Position> kept;
            for (const Position& p : model) {
                if (p.receivedMs >= 101000 && !(p.login == "b" && p.receivedMs < 102000)) kept.push_back(p);
            }
            model.swap(kept);
        }
        sawBatch |= QueryFile(path, "SELECT batch_max_id FROM positions_move") > 0;
        if (commit % 25 != 0 && commit != 599) continue;
        SCOPED_TRACE("after commit " + std::to_string(commit));
        std::vector<Position> want = model;
        std::sort(want.begin(), want.end(), before);
        EXPECT_EQ(IdsOf(ReadAll(store, "", 7)), IdsOf(want));
        for (const char* login : logins) {
            std::vector<Position> mine;
            for (const Position& p : want) {
                if (p.login == login) mine.push_back(p);
            }
            EXPECT_EQ(IdsOf(ReadAll(store, login, 5)), IdsOf(mine)) << login;
            std::vector<Position> latest;
            ASSERT_EQ(LatestPositions(store, login, &latest, &error), 1) << error;
            EXPECT_EQ(IdsOf(latest), mine.empty() ? std::vector<int64_t>() : std::vector<int64_t>{mine.back().id})
                << login;
        }
        std::vector<Position> latest;
        ASSERT_EQ(LatestPositions(store, "", &latest, &error), 1) << error;
        std::vector<int64_t> latestOfEach;  // the model's, by login
        for (const char* login : logins) {
            for (auto p = want.rbegin(); p != want.rend(); ++p) {
                if (p->login == login) {
                    latestOfEach.push_back(p->id);
                    break;
                }
            }
        }
        EXPECT_EQ(IdsOf(latest), latestOfEach);
        EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), static_cast<int64_t>(model.size()));
    }
    ::unsetenv("VESTREL_TEST_INTAKE_BATCH");
    EXPECT_TRUE(sawBatch) << "no batch was ever being moved";
    // The move went on: most rows are in login order, the intake holds
    // about a batch or less.
    EXPECT_GT(QueryFile(path, "SELECT count(*) FROM positions_sorted"), static_cast<int64_t>(model.size()) / 2);
}

TEST_F(SqliteStoreTest, AnOpenReadAndAnotherConnectionsWritesDoNotStopACommit) {
    Append({MakePosition("alice", 1000)});
    // A reader in the middle of a read, as a slow export or another
    // program would hold it.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* open = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM positions", -1, &open, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(open), SQLITE_ROW);

    // A second store on the same file (as `vestrel-server account add` beside
    // a running server) writes at the same time as this one.
    Store* other = OpenAt(path, 0, &error);
    ASSERT_NE(other, nullptr) << error;
    const int kRounds = 200;
    int otherFailures = 0;
    std::string otherError;
    std::thread accounts([&] {
        for (int i = 0; i < kRounds; ++i) {
            Account a = MakeAccount("user" + std::to_string(i));
            if (!AddAccount(other, a, &otherError)) ++otherFailures;
        }
    });
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::vector<Position> one = {MakePosition("alice", 2000 + i)};
        if (!AppendPositions(store, &one, &error)) ++failures;
    }
    accounts.join();
    EXPECT_EQ(failures, 0) << error;
    EXPECT_EQ(otherFailures, 0) << otherError;

    // The held read still sees its snapshot; a new one sees every commit.
    EXPECT_EQ(sqlite3_step(open), SQLITE_DONE);
    sqlite3_finalize(open);
    sqlite3_close(reader);
    std::vector<Position> all;
    ASSERT_EQ(ReadPositions(other, RangeOf("alice", 0, 1000000, 1000), &all, &error), 1) << error;
    EXPECT_EQ(all.size(), static_cast<size_t>(kRounds + 1));
    std::vector<Account> accountsFound;
    ASSERT_EQ(ListAccounts(store, &accountsFound, &error), 1) << error;
    EXPECT_EQ(accountsFound.size(), static_cast<size_t>(kRounds));
    CloseStore(other);
}

// Removal goes in batches; every batch is taken, not only the first.
// A write that finds the file locked by another connection waits as long as
// the location says, then fails with the reason; once the lock is gone,
// the same store writes again.
TEST_F(SqliteStoreTest, AWriteWaitsForAnotherConnectionsLockAsLongAsTheLocationSays) {
    CloseStore(store);
    StoreLocation location;
    location.sqlitePath = path;
    location.sqliteBusyTimeoutMs = 300;
    store = OpenStore(location, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::vector<Position> one = {MakePosition("alice", 1000)};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AppendPositions(store, &one, &error), 0);
    double waitedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NE(error.find("locked"), std::string::npos) << error;
    // It waited, and far less than the default ten seconds.
    EXPECT_GE(waitedMs, 300);
    EXPECT_LT(waitedMs, 5000);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    Append({MakePosition("alice", 1000)});
}

TEST_F(SqliteStoreTest, RemoveExpiredTakesMoreRowsThanOneBatch) {
    const int64_t kRows = 25000;
    ASSERT_EQ(QueryFile(path,
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
                        "INSERT INTO login_failures(login, address, at_ms) SELECT 'alice', '192.0.2.' || (i % 200), i "
                        "FROM n RETURNING 0"),
              0);
    ASSERT_EQ(QueryFile(path, "SELECT count(*) FROM login_failures"), kRows);
    ExpiredCounts removed;
    ASSERT_EQ(RemoveExpired(store, kRows + 1000, 1000, &removed, &error), 1) << error;
    EXPECT_EQ(removed.failures, kRows);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM login_failures"), 0);
}

TEST_F(SqliteStoreTest, AReportAndItsEventsAreKeptOrLostTogether) {
    Zone depot;
    depot.name = "Depot";
    depot.geometry = R"({"type":"Point","coordinates":[11.575,48.137],"radius":200})";
    ASSERT_EQ(AddZone(store, &depot, &error), 1) << error;
    // The event's insert fails: the positions of its commit go too, and the
    // device's state is as before, so the next try enters again.
    ASSERT_EQ(ExecFile(path, "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'full'); END"),
              1);
    std::vector<Position> in = {MakePosition("bob", 1000, 48.2, 11.575), MakePosition("alice", 1000, 48.137, 11.575)};
    EXPECT_EQ(AppendPositions(store, &in, &error), 0);
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), 0);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM device_states"), 0);
    ASSERT_EQ(ExecFile(path, "DROP TRIGGER refuse"), 1);
    Append({MakePosition("alice", 2000, 48.137, 11.575)});
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM events WHERE kind = 'enter' AND login = 'alice'"), 1);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions"), 1);
}

TEST(SqliteStoreOpen, RefusesWhatItCannotOpenWithTheReason) {
    TempDir dir;
    std::string error;
    EXPECT_EQ(OpenAt(dir.File("missing/dir/v.db"), 0, &error), nullptr);
    EXPECT_NE(error.find("missing/dir/v.db"), std::string::npos) << error;

    // A file that is not a database at all.
    std::string garbage = dir.File("garbage.db");
    FILE* f = fopen(garbage.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("this is not an SQLite database, only some text that is long enough to hold a header", f);
    fclose(f);
    error.clear();
    EXPECT_EQ(OpenAt(garbage, 0, &error), nullptr);
    EXPECT_FALSE(error.empty());

    // Another program's database is not taken over.
    std::string foreign = dir.File("foreign.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes(text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    error.clear();
    EXPECT_EQ(OpenAt(foreign, 1, &error), nullptr);
    EXPECT_NE(error.find("not a vestrel-server store"), std::string::npos) << error;
    EXPECT_EQ(QueryFile(foreign, "SELECT count(*) FROM sqlite_master"), 1);

    // A PostgreSQL location that is not a URL of that kind, and one that
    // cannot be reached (or is not built in): refused with a reason.
    StoreLocation location;
    location.postgresUrl = "mysql://localhost/vestrel";
    error.clear();
    EXPECT_EQ(OpenStore(location, 0, &error), nullptr);
    EXPECT_FALSE(error.empty());
    location.postgresUrl = "postgresql:///vestrel?host=" + dir.path + "&connect_timeout=5";
    error.clear();
    EXPECT_EQ(OpenStore(location, 0, &error), nullptr);
    EXPECT_FALSE(error.empty());
}

}  // namespace
