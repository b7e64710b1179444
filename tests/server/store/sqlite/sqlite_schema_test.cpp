// Schema versions on real files: a new store is current, an older one is
// upgraded only when asked and keeps every row, a newer one is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store/sqlite/sqlite_schema.h"
#include "server/store/store.h"
#include "tests/server/store/sqlite/sqlite_test_helpers.h"

namespace {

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
        ASSERT_EQ(SqliteCreateSchemaAt(path, 1, &error), 1) << error;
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
    EXPECT_EQ(alice.admin, 0);
    EXPECT_EQ(alice.createdMs, 1700000000000);
    std::vector<Position> positions;
    ASSERT_EQ(ReadPositions(store, RangeOf("alice", 0, 10000, 10), &positions, &error), 1) << error;
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].latitude, 48.1173);
    int64_t until = 0;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.9", &until, &error), 1) << error;
    EXPECT_EQ(until, 9000);
    int count = 0;
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.9", 4500, 900000, &count, &error), 1) << error;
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

// Every position of the table as text, in id order.
std::vector<std::string> PositionRows(const std::string& path) {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT id || '|' || login || '|' || received_ms || '|' || quote(latitude) || '|' ||"
                               " quote(longitude) || '|' || quote(speed) || '|' || address FROM positions ORDER BY id",
                               -1, &s, nullptr) == SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) rows.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

std::string PlanOf(const std::string& path, const char* sql) {
    std::string plan;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, (std::string("EXPLAIN QUERY PLAN ") + sql).c_str(), -1, &s, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(s) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return plan;
}

TEST_F(SqliteSchemaTest, MigratedPositionsKeepEveryRowInLoginOrderAndIdsNeverComeBack) {
    MakeVersion1Store();
    // Logins in turn, equal times, a NULL and an extreme value, and the
    // newest ids deleted, so the store's sequence is past its largest id.
    ASSERT_EQ(ExecFile(path,
                       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2998)"
                       " INSERT INTO positions(login, received_ms, latitude, longitude, speed, address)"
                       " SELECT 'dev' || (i % 7), 6000 + (i / 3) * 1000, -33.5 + i * 0.001, 151.25 - i * 0.002,"
                       " CASE i % 11 WHEN 0 THEN NULL ELSE i * 0.5 END, '2001:db8::' || i FROM n;"
                       "UPDATE positions SET speed = 1e308 WHERE id = 17;"
                       "DELETE FROM positions WHERE id > 2990;"),
              1);
    const std::vector<std::string> before = PositionRows(path);
    ASSERT_EQ(before.size(), 2990u);
    const int64_t sequence = QueryFile(path, "SELECT seq FROM sqlite_sequence WHERE name = 'positions'");
    ASSERT_EQ(sequence, 3000);

    Store* store = OpenAt(path, 1, &error);
    ASSERT_NE(store, nullptr) << error;
    std::vector<Position> added = {MakePosition("dev3", 9000000, 1.5, 2.5, 3.5)};
    ASSERT_EQ(AppendPositions(store, &added, &error), 1) << error;
    EXPECT_GT(added[0].id, sequence);
    std::vector<Position> page;
    ASSERT_EQ(ReadPositions(store, RangeOf("dev3", 6000, 9000001, 2000), &page, &error), 1) << error;
    ASSERT_EQ(page.size(), 428u);  // 427 kept, then the new one
    EXPECT_EQ(page.back().id, added[0].id);
    CloseStore(store);

    std::vector<std::string> after = PositionRows(path);
    ASSERT_EQ(after.size(), before.size() + 1);
    after.pop_back();
    EXPECT_EQ(after, before);
    // A login's range is read from the table's own key, not through an index
    // and a lookup per row.
    EXPECT_NE(PlanOf(path, "SELECT * FROM positions WHERE login = 'dev3' AND received_ms >= 6000 "
                           "ORDER BY received_ms, id")
                  .find("PRIMARY KEY"),
              std::string::npos);
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM sqlite_master WHERE name = 'positions' AND sql LIKE "
                              "'%WITHOUT ROWID%'"),
              1);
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
    EXPECT_EQ(QueryFile(path, "SELECT count(*) FROM accounts"), 1);
}

TEST_F(SqliteSchemaTest, ANewerStoreIsNeverOpenedNorDowngraded) {
    Store* store = OpenAt(path, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    CloseStore(store);
    const int newer = CurrentSchemaVersion() + 1;
    ASSERT_EQ(ExecFile(path, ("UPDATE schema_version SET version = " + std::to_string(newer)).c_str()), 1);
    for (int migrate : {0, 1}) {
        error.clear();
        EXPECT_EQ(OpenAt(path, migrate, &error), nullptr) << "migrate " << migrate;
        EXPECT_NE(error.find("newer"), std::string::npos) << error;
    }
    EXPECT_EQ(QueryFile(path, "SELECT version FROM schema_version"), newer);
}

}  // namespace
