// The schema: created at the current version, upgraded in place only when
// asked, never downgraded, and migrated by one instance at a time.
#include "server/store/postgres/postgres_schema.h"
#include "tests/server/store/postgres/postgres_test_helpers.h"

namespace {

using PostgresSchema = PostgresTest;

// A store as the previous release made it, with a row in every table.
void MakeVersionOneStore(const std::string& url) {
    PostgresSession db(url);
    std::string error;
    ASSERT_EQ(PostgresCreateSchemaAt(db.conn, 1, &error), 1) << error;
    db.Exec("INSERT INTO accounts (login, password_hash, locked, created_ms) VALUES ('alice', 'hash-a', 1, 77)");
    db.Exec(
        "INSERT INTO positions (login, received_ms, latitude, longitude, speed, address)"
        " VALUES ('alice', 1000, 48.5, 11.25, 3.5, '192.0.2.1'), ('gone', 2000, -1, -2, 0, '192.0.2.2')");
    db.Exec("INSERT INTO login_failures (login, address, at_ms) VALUES ('alice', '192.0.2.3', 500)");
    db.Exec("INSERT INTO address_locks (login, address, until_ms) VALUES ('alice', '192.0.2.3', 9000)");
}

TEST_F(PostgresSchema, NewStoreIsCreatedAtTheCurrentVersion) {
    std::string error;
    Store* store = OpenPostgres(url, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(CurrentSchemaVersion(), kPostgresSchemaVersion);
    EXPECT_EQ(StoreSchemaVersion(store), CurrentSchemaVersion());
    CloseStore(store);
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT version FROM schema_version"), CurrentSchemaVersion());
    EXPECT_EQ(db.Number("SELECT count(*) FROM schema_version"), 1);
    // Opening it again changes nothing.
    store = OpenPostgres(url, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    CloseStore(store);
    EXPECT_EQ(db.Number("SELECT count(*) FROM schema_version"), 1);
}

TEST_F(PostgresSchema, OlderStoreIsRefusedUnlessMigratedAndMigrationKeepsEveryRow) {
    MakeVersionOneStore(url);
    std::string error;
    EXPECT_EQ(OpenPostgres(url, 0, &error), nullptr);
    EXPECT_NE(error.find("vestrel-server migrate"), std::string::npos) << error;
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT version FROM schema_version"), 1);
    EXPECT_EQ(db.Text("SELECT to_regclass('sessions') IS NULL"), "t");

    Store* store = OpenPostgres(url, 1, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(StoreSchemaVersion(store), CurrentSchemaVersion());
    EXPECT_EQ(db.Number("SELECT version FROM schema_version"), CurrentSchemaVersion());
    Account alice;
    int found = 0;
    ASSERT_EQ(GetAccount(store, "alice", &alice, &found, &error), 1) << error;
    ASSERT_EQ(found, 1);
    EXPECT_EQ(alice.passwordHash, "hash-a");
    EXPECT_EQ(alice.locked, 1);
    EXPECT_EQ(alice.admin, 0);
    EXPECT_EQ(alice.createdMs, 77);
    std::vector<Position> positions;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 10000, 10), &positions, &error), 1) << error;
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].latitude, 48.5);
    EXPECT_EQ(positions[1].login, "gone");
    int64_t until = 0;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.3", &until, &error), 1) << error;
    EXPECT_EQ(until, 9000);
    int count = 0;
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.3", 600, 1000, &count, &error), 1) << error;
    EXPECT_EQ(count, 2);
    // What version 2 adds works.
    ASSERT_EQ(AddSession(store, "digest", "alice", 5000, &error), 1) << error;
    // New positions continue the old ids.
    std::vector<Position> more = {MakePosition("alice", 3000)};
    ASSERT_EQ(AppendPositions(store, &more, &error), 1) << error;
    EXPECT_GT(more[0].id, positions[1].id);
    CloseStore(store);
}

TEST_F(PostgresSchema, NewerStoreIsRefusedAndLeftAsItIs) {
    {
        std::string error;
        Store* store = OpenPostgres(url, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        CloseStore(store);
    }
    PostgresSession db(url);
    db.Exec("UPDATE schema_version SET version = " + std::to_string(CurrentSchemaVersion() + 1));
    db.Exec("CREATE TABLE from_the_future (x INTEGER)");
    for (int migrate : {0, 1}) {
        std::string error;
        EXPECT_EQ(OpenPostgres(url, migrate, &error), nullptr);
        EXPECT_NE(error.find("newer"), std::string::npos) << error;
    }
    EXPECT_EQ(db.Number("SELECT version FROM schema_version"), CurrentSchemaVersion() + 1);
    EXPECT_EQ(db.Text("SELECT to_regclass('from_the_future') IS NOT NULL"), "t");
}

TEST_F(PostgresSchema, CurrentStoreIsNotTouchedByMigrate) {
    std::string error;
    Store* store = OpenPostgres(url, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    CloseStore(store);
    PostgresSession db(url);
    std::string before = db.Text("SELECT xmin::text FROM schema_version");
    store = OpenPostgres(url, 1, &error);
    ASSERT_NE(store, nullptr) << error;
    CloseStore(store);
    // The row was not rewritten.
    EXPECT_EQ(db.Text("SELECT xmin::text FROM schema_version"), before);
    EXPECT_EQ(db.Number("SELECT version FROM schema_version"), CurrentSchemaVersion());
}

TEST_F(PostgresSchema, InstancesStartingTogetherCreateOneSchema) {
    // Without the lock the second CREATE TABLE of a pair fails.
    const int kInstances = 6;
    std::vector<Store*> stores(kInstances, nullptr);
    std::vector<std::string> errors(kInstances);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] { stores[i] = OpenPostgres(url, i % 2, &errors[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kInstances; ++i) {
        EXPECT_NE(stores[i], nullptr) << errors[i];
        CloseStore(stores[i]);
    }
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT count(*) FROM schema_version"), 1);
}

TEST_F(PostgresSchema, MigrationsRaceOnOneOldStore) {
    MakeVersionOneStore(url);
    std::vector<Store*> stores(4, nullptr);
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { stores[i] = OpenPostgres(url, 1, &errors[i]); });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(stores[i], nullptr) << errors[i];
        CloseStore(stores[i]);
    }
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT version FROM schema_version"), CurrentSchemaVersion());
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 2);
}

}  // namespace
