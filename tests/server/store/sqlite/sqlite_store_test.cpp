// The SQLite store through store.h: positions, accounts, login failures,
// address locks and sessions, each on a real file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "server/store/sqlite/sqlite_connection.h"
#include "server/store/store.h"
#include "tests/server/store/account_sessions_check.h"
#include "tests/server/store/expired_rows_check.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"

namespace {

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
    Account MakeAccount(const std::string& login) {
        Account a;
        a.login = login;
        a.passwordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g";
        a.createdMs = 1700000000000;
        return a;
    }
};

// Pages through [fromMs, toMs) with the last row's key, as exporters do.
std::vector<Position> ReadAllPages(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, size_t page,
                                   int* pages) {
    std::vector<Position> all, chunk;
    PositionQuery query = RangeOf(login, fromMs, toMs, page);
    std::string error;
    *pages = 0;
    for (int guard = 0; guard < 1000; ++guard) {
        EXPECT_EQ(ReadPositions(store, query, &chunk, &error), 1) << error;
        if (chunk.empty()) break;
        ++*pages;
        EXPECT_LE(chunk.size(), page);
        all.insert(all.end(), chunk.begin(), chunk.end());
        query.afterMs = chunk.back().receivedMs;
        query.afterId = chunk.back().id;
    }
    return all;
}

void Remember(void* context, const std::vector<Position>& committed) {
    std::vector<Position>* heard = static_cast<std::vector<Position>*>(context);
    heard->insert(heard->end(), committed.begin(), committed.end());
}

TEST_F(SqliteStoreTest, PositionsRoundTripWithIdsAndSurviveReopening) {
    std::vector<Position> heard;
    SetPositionListener(store, Remember, &heard);
    std::vector<Position> batch = {
        MakePosition("alice", 1000, -33.865143, -151.2099, 6.3000002, "2001:db8::1"),
        MakePosition("bob", 1000, 90, 180, 0, "10.0.0.2"),
    };
    ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << error;
    EXPECT_GT(batch[0].id, 0);
    EXPECT_GT(batch[1].id, batch[0].id);
    // The listener hears of the commit with the ids given.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].id, batch[1].id);
    SetPositionListener(store, nullptr, nullptr);

    Reopen();
    std::vector<Position> read;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 2000, 10), &read, &error), 1) << error;
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].id, batch[0].id);
    EXPECT_EQ(read[0].login, "alice");
    EXPECT_EQ(read[0].receivedMs, 1000);
    EXPECT_EQ(read[0].latitude, -33.865143);
    EXPECT_EQ(read[0].longitude, -151.2099);
    EXPECT_EQ(read[0].speed, 6.3000002);
    EXPECT_EQ(read[0].address, "2001:db8::1");
    EXPECT_EQ(read[1].login, "bob");

    // An empty batch is no transaction and no error.
    std::vector<Position> none;
    EXPECT_EQ(AppendPositions(store, &none, &error), 1);
}

TEST_F(SqliteStoreTest, PagingByTimeAndIdLosesAndRepeatsNothingAcrossEqualTimes) {
    // Seven reports at the same millisecond straddle every page boundary of
    // size 3; the range's ends are exclusive of toMs and inclusive of fromMs.
    std::vector<Position> batch;
    batch.push_back(MakePosition("alice", 999));  // before the range
    for (int i = 0; i < 7; ++i) batch.push_back(MakePosition(i % 2 ? "bob" : "alice", 5000));
    batch.push_back(MakePosition("alice", 1000));  // first of the range
    batch.push_back(MakePosition("bob", 7000));
    batch.push_back(MakePosition("alice", 9000));  // = toMs, outside
    Append(batch);

    int pages = 0;
    std::vector<Position> all = ReadAllPages(store, "", 1000, 9000, 3, &pages);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(all.front().receivedMs, 1000);
    EXPECT_EQ(all.back().receivedMs, 7000);
    for (size_t i = 1; i < all.size(); ++i) {
        bool ordered = all[i - 1].receivedMs < all[i].receivedMs ||
                       (all[i - 1].receivedMs == all[i].receivedMs && all[i - 1].id < all[i].id);
        EXPECT_TRUE(ordered) << "row " << i;
    }

    std::vector<Position> alice = ReadAllPages(store, "alice", 1000, 9000, 2, &pages);
    ASSERT_EQ(alice.size(), 5u);  // 1000 and four at 5000
    for (const Position& p : alice) EXPECT_EQ(p.login, "alice");

    std::vector<Position> nobody = ReadAllPages(store, "carol", 0, 10000, 2, &pages);
    EXPECT_TRUE(nobody.empty());
}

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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("login '") + c.login + "' from " + std::to_string(c.fromMs));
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

TEST_F(SqliteStoreTest, AnOpenReadAndAnotherConnectionsWritesDoNotStopACommit) {
    Append({MakePosition("alice", 1000)});
    // A reader in the middle of a read, as a slow export or another
    // program would hold it.
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
    sqlite3_stmt* open = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT id FROM positions", -1, &open, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(open), SQLITE_ROW);

    // A second store on the same file (as `vestrel-server user add` beside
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

TEST_F(SqliteStoreTest, LatestIsTheNewestOfEachLoginWithTiesGoingToTheLaterId) {
    std::vector<Position> none;
    ASSERT_EQ(LatestPositions(store, "", &none, &error), 1) << error;
    EXPECT_TRUE(none.empty());

    Append({MakePosition("bob", 3000, 1), MakePosition("alice", 2000, 1), MakePosition("alice", 4000, 2),
            MakePosition("carol", 1000, 1)});
    // Same time as alice's newest, stored later: this one is the latest.
    Append({MakePosition("alice", 4000, 3), MakePosition("bob", 2500, 9)});

    std::vector<Position> latest;
    ASSERT_EQ(LatestPositions(store, "", &latest, &error), 1) << error;
    ASSERT_EQ(latest.size(), 3u);
    EXPECT_EQ(latest[0].login, "alice");
    EXPECT_EQ(latest[0].latitude, 3);
    EXPECT_EQ(latest[1].login, "bob");
    EXPECT_EQ(latest[1].receivedMs, 3000);
    EXPECT_EQ(latest[2].login, "carol");

    ASSERT_EQ(LatestPositions(store, "bob", &latest, &error), 1) << error;
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].latitude, 1);
    ASSERT_EQ(LatestPositions(store, "dave", &latest, &error), 1) << error;
    EXPECT_TRUE(latest.empty());
}

TEST_F(SqliteStoreTest, PurgeRemovesOnlyOlderPositionsOfTheGivenLoginOrOfAll) {
    // More than one batch of the purge's own, so its loop is run through.
    std::vector<Position> many;
    for (int i = 0; i < 25000; ++i) many.push_back(MakePosition(i % 5 ? "alice" : "bob", 1000 + i % 100));
    many.push_back(MakePosition("alice", 5000));
    many.push_back(MakePosition("bob", 5000));
    Append(many);

    int64_t removed = -1;
    ASSERT_EQ(PurgePositions(store, "bob", 6000, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 5001);
    ASSERT_EQ(PurgePositions(store, "", 5000, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 20000);
    ASSERT_EQ(PurgePositions(store, "", 5000, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 0);

    std::vector<Position> left;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 100000, 100), &left, &error), 1) << error;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].login, "alice");
    EXPECT_EQ(left[0].receivedMs, 5000);
}

TEST_F(SqliteStoreTest, AccountsAddChangeListAndRefuseWhatIsNotThere) {
    Account alice = MakeAccount("alice");
    ASSERT_EQ(AddAccount(store, alice, &error), 1) << error;
    Account admin = MakeAccount("admin");
    admin.admin = 1;
    ASSERT_EQ(AddAccount(store, admin, &error), 1) << error;

    EXPECT_EQ(AddAccount(store, MakeAccount("alice"), &error), 0);
    EXPECT_NE(error.find("alice"), std::string::npos) << error;

    Account got;
    int found = -1;
    ASSERT_EQ(GetAccount(store, "alice", &got, &found, &error), 1) << error;
    ASSERT_EQ(found, 1);
    EXPECT_EQ(got.passwordHash, alice.passwordHash);
    EXPECT_EQ(got.createdMs, alice.createdMs);
    EXPECT_EQ(got.locked, 0);
    EXPECT_EQ(got.admin, 0);
    ASSERT_EQ(GetAccount(store, "Alice", &got, &found, &error), 1) << error;
    EXPECT_EQ(found, 0);  // logins are compared exactly

    ASSERT_EQ(SetPasswordHash(store, "alice", "$argon2id$new", &error), 1) << error;
    ASSERT_EQ(SetAccountLocked(store, "alice", 1, &error), 1) << error;
    ASSERT_EQ(GetAccount(store, "alice", &got, &found, &error), 1) << error;
    EXPECT_EQ(got.passwordHash, "$argon2id$new");
    EXPECT_EQ(got.locked, 1);
    ASSERT_EQ(SetAccountLocked(store, "alice", 0, &error), 1) << error;
    ASSERT_EQ(GetAccount(store, "alice", &got, &found, &error), 1) << error;
    EXPECT_EQ(got.locked, 0);

    std::vector<Account> list;
    ASSERT_EQ(ListAccounts(store, &list, &error), 1) << error;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].login, "admin");
    EXPECT_EQ(list[0].admin, 1);
    EXPECT_EQ(list[1].login, "alice");

    error.clear();
    EXPECT_EQ(SetPasswordHash(store, "nobody", "x", &error), 0);
    EXPECT_NE(error.find("nobody"), std::string::npos);
    EXPECT_EQ(SetAccountLocked(store, "nobody", 1, &error), 0);
    EXPECT_EQ(DeleteAccount(store, "nobody", 1, &error), 0);
}

TEST_F(SqliteStoreTest, DeletingAnAccountKeepsItsPositionsOnlyWhenAsked) {
    for (const char* login : {"keep", "drop", "other"}) ASSERT_EQ(AddAccount(store, MakeAccount(login), &error), 1);
    Append({MakePosition("keep", 1000), MakePosition("drop", 1000), MakePosition("other", 1000)});
    int count = 0;
    for (const char* login : {"keep", "drop", "other"}) {
        ASSERT_EQ(RecordLoginFailure(store, login, "192.0.2.1", 1000, 900000, &count, &error), 1) << error;
        ASSERT_EQ(LockLoginForAddress(store, login, "192.0.2.1", 5000, &error), 1) << error;
        ASSERT_EQ(AddSession(store, std::string("digest-") + login, login, 10000, &error), 1) << error;
    }

    ASSERT_EQ(DeleteAccount(store, "keep", 0, &error), 1) << error;
    ASSERT_EQ(DeleteAccount(store, "drop", 1, &error), 1) << error;

    std::vector<Position> left;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 2000, 10), &left, &error), 1) << error;
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].login, "keep");
    EXPECT_EQ(left[1].login, "other");

    std::vector<Account> list;
    ASSERT_EQ(ListAccounts(store, &list, &error), 1) << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].login, "other");

    // The deleted accounts' sessions, locks and failures are gone; the
    // other account's stay.
    std::string login;
    int found = -1;
    ASSERT_EQ(GetSession(store, "digest-keep", 2000, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 0);
    ASSERT_EQ(GetSession(store, "digest-other", 2000, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 1);
    int64_t until = -1;
    ASSERT_EQ(LoginLockedUntil(store, "drop", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LoginLockedUntil(store, "other", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 5000);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM login_failures"), 1);

    // A login freed by deletion can be taken again.
    EXPECT_EQ(AddAccount(store, MakeAccount("drop"), &error), 1) << error;
}

TEST_F(SqliteStoreTest, LoginFailuresAreCountedInTheirWindowPerAddressAndOldOnesDropped) {
    const int64_t window = 15 * 60 * 1000;
    struct Row {
        const char* address;
        int64_t atMs;
        int count;  // failures of this address within the window ending here
    };
    const Row rows[] = {
        {"192.0.2.1", 1000000, 1},
        {"192.0.2.1", 1000001, 2},
        {"192.0.2.9", 1000002, 1},               // another address counts alone
        {"192.0.2.1", 1000000 + window - 1, 3},  // the first is still inside
        {"192.0.2.1", 1000000 + window, 3},      // now the first has left
        {"192.0.2.1", 1000001 + window * 3, 1},  // all earlier ones have left
    };
    for (const Row& row : rows) {
        int count = -1;
        ASSERT_EQ(RecordLoginFailure(store, "alice", row.address, row.atMs, window, &count, &error), 1) << error;
        EXPECT_EQ(count, row.count) << row.address << " at " << row.atMs;
    }
    // Rows that left the window were removed, not only skipped.
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM login_failures WHERE address = '192.0.2.1'"), 1);

    // Counts are kept in the file, so a restart does not reset them.
    Reopen();
    int count = -1;
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.1", 1000002 + window * 3, window, &count, &error), 1);
    EXPECT_EQ(count, 2);
}

TEST_F(SqliteStoreTest, AddressLocksArePerLoginAndAddressAndOutliveARestart) {
    int64_t until = -1;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", 5000, &error), 1) << error;
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", 8000, &error), 1) << error;  // renewed

    Reopen();
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 8000);
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.2", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LoginLockedUntil(store, "bob", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
}

TEST_F(SqliteStoreTest, SessionsAreFoundUntilTheyExpireOrAreDeleted) {
    ASSERT_EQ(AddSession(store, "d1", "alice", 10000, &error), 1) << error;
    EXPECT_EQ(AddSession(store, "d1", "bob", 20000, &error), 0);  // a digest is never reused

    struct Row {
        const char* digest;
        int64_t nowMs;
        int found;
    };
    const Row rows[] = {{"d1", 9999, 1}, {"d1", 10000, 0}, {"d1", 20000, 0}, {"unknown", 0, 0}};
    for (const Row& row : rows) {
        std::string login;
        int found = -1;
        ASSERT_EQ(GetSession(store, row.digest, row.nowMs, &login, &found, &error), 1) << error;
        EXPECT_EQ(found, row.found) << row.digest << " at " << row.nowMs;
        if (row.found) {
            EXPECT_EQ(login, "alice");
        }
    }

    ASSERT_EQ(DeleteSession(store, "d1", &error), 1) << error;
    std::string login;
    int found = -1;
    ASSERT_EQ(GetSession(store, "d1", 0, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 0);
}

TEST_F(SqliteStoreTest, PasswordChangeAndLockEndTheAccountsSessions) { CheckAccountChangesEndSessions(store); }

TEST_F(SqliteStoreTest, RemoveExpiredTakesWhatNoCheckReadsAnyMore) { CheckRemoveExpired(store); }

// Removal goes in batches; every batch is taken, not only the first.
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
