// Schema versions on real files: a new store is current, an older one is
// upgraded only when asked and keeps every row, a newer one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store/sqlite/sqlite_schema.h"
#include "server/store/store.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"

namespace {

// Each test gets its own temporary directory and drives one database file through its schema life.
// Older layouts are built with SqliteCreateSchemaAt and filled by raw SQL, then opened with
// OpenAt, whose second argument says whether an upgrade is allowed (1) or not (0). Results are
// checked from two sides: through the store calls, and by separate queries on the file that show
// what was really written. The error text is shared by all calls of a test, so a test that reads
// it after repeated failures clears it in between.
struct SqliteSchemaTest : ::testing::Test {
    TempDir dir;
    std::string path;
    std::string error;
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        path = dir.File("vestrel-server.db");
    }
    // A store as the first vestrel-server left it, with a row in each table.
    void MakeVersion1Store() {
        // ASSERT macros return from the function they stand in, so this helper has to be void.
        ASSERT_EQ(SqliteCreateSchemaAt(path, 1, &error), 1) << error;
        // The upgrade test checks these values again: the failure at 4000, the position at 5000
        // and the lock until 9000.
        ASSERT_EQ(ExecFile(path,
                           "INSERT INTO accounts(login, password_hash, locked, created_ms) "
                           "VALUES ('alice', '$argon2id$alice', 1, 1700000000000);"
                           "INSERT INTO positions(login, received_ms, latitude, longitude, speed, address) "
                           "VALUES ('alice', 5000, 48.1173, 11.5167, 22.4, '192.0.2.7');"
                           "INSERT INTO login_failures(login, address, at_ms) VALUES ('alice', '192.0.2.9', 4000);"
                           "INSERT INTO address_locks(login, address, until_ms) VALUES ('alice', '192.0.2.9', 9000);"),
                  1);
    }
};

TEST_F(SqliteSchemaTest, ANewStoreIsMadeAtTheCurrentVersion) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(StoreSchemaVersion(store), CurrentSchemaVersion());
    CloseStore(store);
    // Asked of the file after the close, so this is the stored version and not one the open store
    // holds in memory.
    EXPECT_EQ(QueryFile(path, "SELECT version FROM schema_version"), CurrentSchemaVersion());
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM schema_version"), 1);
    EXPECT_EQ(QueryFileText(path, "PRAGMA journal_mode"), "wal");  // kept in the file
}

TEST_F(SqliteSchemaTest, AnOlderStoreIsRefusedUntilMigratedAndKeepsEveryRow) {
    MakeVersion1Store();

    Store* store = OpenAt(path, 0, &error);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find("vestrel-server migrate"), std::string::npos) << error;
    EXPECT_EQ(QueryFile(path, "SELECT version FROM schema_version"), 1);  // untouched

    store = OpenAt(path, 1, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(StoreSchemaVersion(store), CurrentSchemaVersion());

    Account alice;
    int found = 0;
    ASSERT_EQ(GetAccount(store, "alice", &alice, &found, &error), 1) << error;
    ASSERT_EQ(found, 1);
    EXPECT_EQ(alice.passwordHash, "$argon2id$alice");
    EXPECT_EQ(alice.locked, 1);
    // The version 1 row was written without an admin value, so the upgrade has to fill in 0.
    EXPECT_EQ(alice.admin, 0);
    EXPECT_EQ(alice.createdMs, 1700000000000);
    // Accounts from before the interval and hemisphere settings get the defaults.
    EXPECT_EQ(alice.intervalS, 30);
    EXPECT_EQ(alice.south, 0);
    EXPECT_EQ(alice.west, 0);
    std::vector<Position> positions;
    ASSERT_EQ(ReadPositions(store, RangeOf("alice", 0, 10000, 10), &positions, &error), 1) << error;
    ASSERT_EQ(positions.size(), 1u);
    // Compared exactly, not within a tolerance: the upgrade must not round a stored coordinate.
    EXPECT_EQ(positions[0].latitude, 48.1173);
    int64_t until = 0;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.9", &until, &error), 1) << error;
    EXPECT_EQ(until, 9000);
    int count = 0;
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.9", 4500, 900000, &count, &error), 1) << error;
    // The failure stored at 4000 before the upgrade and this one at 4500 make two, so the old row
    // still counts.
    EXPECT_EQ(count, 2);

    // What the new version added works.
    ASSERT_EQ(AddSession(store, "digest", "alice", 10000, &error), 1) << error;
    Account admin;
    admin.login = "root";
    admin.passwordHash = "$argon2id$root";
    admin.admin = 1;
    ASSERT_EQ(AddAccount(store, admin, &error), 1) << error;
    CloseStore(store);

    // Upgraded for good: a plain open now succeeds.
    store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    ASSERT_EQ(GetAccount(store, "root", &admin, &found, &error), 1) << error;
    EXPECT_EQ(admin.admin, 1);
    CloseStore(store);
}

TEST_F(SqliteSchemaTest, PositionsOfTheOneTableLayoutMoveIntoLoginOrderWithEveryRowAndIdKept) {
    // The last version that kept positions in one rowid table.
    const int kOneTable = 5;
    ASSERT_EQ(SqliteCreateSchemaAt(path, kOneTable, &error), 1) << error;
    // 3,000 rows of three logins, some at one millisecond; the newest is
    // deleted, so ids must go on after it, not after the largest left.
    ASSERT_EQ(ExecFile(path,
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999) "
                       "INSERT INTO positions(login, received_ms, latitude, longitude, speed, address) "
                       "SELECT 'dev' || (i % 3), 1000 + i / 7, 40 + i * 0.001, -(i * 0.002), i % 50, "
                       "CASE WHEN i % 2 THEN '192.0.2.7' ELSE '2001:db8::1' END FROM n;"
                       "DELETE FROM positions WHERE id = 3000;"),
              1);
    // Puts every column of every row into one string in id order, so a single comparison finds a
    // lost, changed or renumbered row. The same query has to work on both layouts, since it runs
    // before and after the upgrade.
    const char* const kRows =
        "SELECT group_concat(id || ',' || login || ',' || received_ms || ',' || latitude || ',' || longitude || ',' "
        "|| speed || ',' || address, ';') FROM (SELECT * FROM positions ORDER BY id)";
    const std::string before = QueryFileText(path, kRows);
    // Two empty strings would compare equal after the upgrade and prove nothing.
    ASSERT_FALSE(before.empty());

    Store* store = OpenAt(path, 1, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(QueryFileText(path, kRows), before);
    // 3,000 inserted less the one deleted. The upgrade itself moves them all, leaving none waiting
    // in the intake.
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions_sorted"), 2999);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM positions_intake"), 0);
    std::vector<Position> read, chunk;
    // dev1 has the rows with i % 3 == 1, that is i = 1 to 2998, or 1,000 rows. Pages of 400 give
    // 400, 400 and 200, and the short third page ends the loop.
    PositionQuery query = RangeOf("dev1", 0, 100000, 400);
    for (int guard = 0; guard < 10; ++guard) {
        ASSERT_EQ(ReadPositions(store, query, &chunk, &error), 1) << error;
        read.insert(read.end(), chunk.begin(), chunk.end());
        if (chunk.size() < 400) break;
        // Time and id must advance together. Seven consecutive rows share a millisecond, two or
        // three of them dev1's, so a page can end among equal times, and the time alone could not
        // tell which were already read.
        query.afterMs = chunk.back().receivedMs;
        query.afterId = chunk.back().id;
    }
    ASSERT_EQ(read.size(), 1000u);
    // Rows were inserted with time never falling as the id rises, so time order is also id order
    // here. Strictly rising ids also rule out a row read twice across pages.
    for (size_t k = 1; k < read.size(); ++k) EXPECT_LT(read[k - 1].id, read[k].id);
    std::vector<Position> fresh = {MakePosition("dev1", 5000)};
    ASSERT_EQ(AppendPositions(store, &fresh, &error), 1) << error;
    // The largest id left is 2999, so counting on from it would give 3000 again, the id of the
    // deleted row.
    EXPECT_EQ(fresh[0].id, 3001);
    CloseStore(store);
}

TEST_F(SqliteSchemaTest, AnUpgradeThatFailsPartWayLeavesTheOlderStoreAsItWas) {
    MakeVersion1Store();
    // A table in the way of the second step's own.
    ASSERT_EQ(ExecFile(path, "CREATE TABLE sessions(x TEXT)"), 1);
    EXPECT_EQ(OpenAt(path, 1, &error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(QueryFile(path, "SELECT version FROM schema_version"), 1);
    // The first statement of the step (the new column) was rolled back too.
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM pragma_table_info('accounts') WHERE name = 'admin'"), 0);
    // The account from before the failed upgrade is still there.
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM accounts"), 1);
}

TEST_F(SqliteSchemaTest, ANewerStoreIsNeverOpenedNorDowngraded) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    CloseStore(store);
    // One above the current version, taken at run time so that the test still holds when the
    // schema moves on.
    const std::string newer = std::to_string(CurrentSchemaVersion() + 1);
    ASSERT_EQ(ExecFile(path, ("UPDATE schema_version SET version = " + newer).c_str()), 1);
    // Permission to migrate must not change the answer, as an upgrade only goes forward.
    for (int migrate : {0, 1}) {
        // Without this, the message of the first pass could satisfy the check in the second.
        error.clear();
        EXPECT_EQ(OpenAt(path, migrate, &error), nullptr) << "migrate " << migrate;
        EXPECT_NE(error.find("newer"), std::string::npos) << error;
    }
    // Neither refused open wrote its own version over the newer one.
    EXPECT_EQ(QueryFile(path, "SELECT version FROM schema_version"), CurrentSchemaVersion() + 1);
}

}  // namespace
