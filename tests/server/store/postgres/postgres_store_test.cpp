// The PostgreSQL store through store.h, each test in a database of its own:
// the contract both stores keep, and what is PostgreSQL's own (the cost of
// a page in buffers, a group commit over several INSERTs, texts it cannot
// hold, an unreachable server).
#include "tests/server/store/postgres/postgres_test_helpers.h"
#include "tests/server/store/store_contract.h"

namespace {

struct PostgresContractBackend : ContractBackend {
    std::string url = NewDatabase();
    StoreLocation Location() override {
        StoreLocation location;
        location.postgresUrl = url;
        return location;
    }
    int64_t Number(const std::string& sql) override { return PostgresSession(url).Number(sql); }
};

// Without the server that postgres_test_server.sh starts there is no
// database to make: the contract then fails rather than skips.
ContractBackend* MakePostgresContractBackend() {
    if (ServerUrl().empty()) {
        ADD_FAILURE() << "run through tests/server/store/postgres/postgres_test_server.sh run"
                         " (VESTREL_TEST_POSTGRES_URL unset)";
        return nullptr;
    }
    return new PostgresContractBackend;
}

INSTANTIATE_TEST_SUITE_P(Store, StoreContract,
                         ::testing::Values(ContractBackendKind{"postgresql", MakePostgresContractBackend}),
                         ContractBackendName);

class PostgresStoreTest : public PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        std::string error;
        store = OpenPostgres(url, 0, &error);
        ASSERT_NE(store, nullptr) << error;
    }
    void TearDown() override { CloseStore(store); }
    Store* store = nullptr;
};

TEST_F(PostgresStoreTest, APageCostsTheSameAtTheEndOfALongRangeAsAtItsStart) {
    // 20,000 positions of two logins before the range and 20,000 in it. A
    // page that walks the index from the range's start, or from the start of
    // the table when the key it is given lies before the range, reads
    // buffers in proportion to the rows it passes over.
    PostgresSession session(url);
    ASSERT_TRUE(session.Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"));
    ASSERT_TRUE(session.Exec(
        "INSERT INTO positions (login, received_ms, latitude, longitude, speed, address)"
        " SELECT CASE WHEN i % 2 = 0 THEN 'alice' ELSE 'bob' END, CASE WHEN i < 20000 THEN i ELSE 80000 + i END,"
        " 48.1, 11.5, 22.4, '192.0.2.7' FROM generate_series(0, 39999) i"));
    ASSERT_TRUE(session.Exec("ANALYZE positions"));
    const int64_t fromMs = 100000, toMs = 120000;
    const size_t kPage = 100;
    // Buffers that the store's reads of positions took since the last call.
    auto buffersRead = [&]() {
        long long buffers = session.Number(
            "SELECT coalesce(sum(shared_blks_hit + shared_blks_read), 0) FROM pg_stat_statements"
            " WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database())"
            " AND query LIKE 'SELECT id, login, received_ms%'");
        session.Exec("SELECT pg_stat_statements_reset()");
        return buffers;
    };
    for (const char* login : {"", "alice"}) {
        SCOPED_TRACE(std::string("login '") + login + "'");
        std::vector<Position> page;
        std::string error;
        PositionQuery query = RangeOf(login, fromMs, toMs, kPage);
        long long least = -1, most = -1;
        size_t rows = 0;
        buffersRead();
        for (int guard = 0; guard < 1000; ++guard) {
            ASSERT_EQ(ReadPositions(store, query, &page, &error), 1) << error;
            long long buffers = buffersRead();
            if (page.size() < kPage) break;
            if (least < 0 || buffers < least) least = buffers;
            if (buffers > most) most = buffers;
            rows += page.size();
            query.afterMs = page.back().receivedMs;
            query.afterId = page.back().id;
        }
        EXPECT_EQ(rows, *login ? 10000u : 20000u);
        ASSERT_GT(least, 0);
        EXPECT_LE(most, 2 * least + 4) << "pages read " << least << " to " << most << " buffers";
    }
}

TEST_F(PostgresStoreTest, AReportAndItsEventsAreKeptOrLostTogether) {
    std::string error;
    Zone depot;
    depot.name = "Depot";
    depot.geometry = R"({"type":"Point","coordinates":[11.575,48.137],"radius":200})";
    ASSERT_EQ(AddZone(store, &depot, &error), 1) << error;
    PostgresSession db(url);
    db.Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'full'; END $$");
    db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION refuse()");
    std::vector<Position> in = {MakePosition("bob", 1000, 48.2, 11.575), MakePosition("alice", 1000, 48.137, 11.575)};
    EXPECT_EQ(AppendPositions(store, &in, &error), 0);
    EXPECT_NE(error.find("full"), std::string::npos) << error;
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 0);
    EXPECT_EQ(db.Number("SELECT count(*) FROM device_states"), 0);
    db.Exec("DROP TRIGGER refuse ON events");
    std::vector<Position> again = {MakePosition("alice", 2000, 48.137, 11.575)};
    ASSERT_EQ(AppendPositions(store, &again, &error), 1) << error;
    EXPECT_EQ(db.Number("SELECT count(*) FROM events WHERE kind = 'enter' AND login = 'alice'"), 1);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 1);
}

TEST_F(PostgresStoreTest, LargeGroupCommitIsOneTransaction) {
    // More rows than one INSERT takes; a bad row at the end (a NUL byte,
    // which PostgreSQL text cannot hold) must leave nothing of the others.
    std::vector<Position> batch;
    for (int i = 0; i < 1201; ++i) batch.push_back(MakePosition("dev" + std::to_string(i % 7), 5000 + i));
    std::vector<Position> spoiled = batch;
    spoiled.push_back(MakePosition(std::string("nul\0byte", 8), 9000));
    std::string error;
    EXPECT_EQ(AppendPositions(store, &spoiled, &error), 0);
    EXPECT_NE(error, "");
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 0);

    ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << error;
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 1201);
    EXPECT_EQ(db.Number("SELECT count(DISTINCT id) FROM positions"), 1201);
    // Each id given back is the row of that position.
    for (size_t i : {size_t{0}, size_t{499}, size_t{500}, size_t{1200}}) {
        EXPECT_EQ(db.Number("SELECT received_ms FROM positions WHERE id = " + std::to_string(batch[i].id)),
                  batch[i].receivedMs);
    }
    std::vector<Position> none;
    EXPECT_EQ(AppendPositions(store, &none, &error), 1) << error;
}

// A group's statements go out together: a refused insert leaves the
// statements queued behind it unrun and unprepared, and the same pooled
// connection must then store the next group as if nothing had happened.
TEST_F(PostgresStoreTest, AGroupRefusedMidwayLeavesTheNextOneOnTheSameConnectionWorking) {
    PostgresSession db(url);
    db.Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'full'; END $$");
    std::string error;
    for (const char* table : {"positions", "device_states"}) {
        SCOPED_TRACE(table);
        db.Exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + table +
                " FOR EACH ROW EXECUTE FUNCTION refuse()");
        std::vector<Position> refused = {MakePosition(std::string("new-") + table, 1000)};
        EXPECT_EQ(AppendPositions(store, &refused, &error), 0);
        EXPECT_NE(error.find("full"), std::string::npos) << error;
        EXPECT_EQ(refused[0].id, 0);
        db.Exec(std::string("DROP TRIGGER refuse ON ") + table);
        std::vector<Position> next = {MakePosition(std::string("next-") + table, 2000)};
        ASSERT_EQ(AppendPositions(store, &next, &error), 1) << error;
        EXPECT_EQ(db.Number("SELECT received_ms FROM positions WHERE id = " + std::to_string(next[0].id)), 2000);
    }
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 2);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions WHERE login LIKE 'new-%'"), 0);
}

// A burst's group of many devices sends its statements at once, more than
// the socket holds, while the server answers more than it holds the other
// way: both sides must not end up waiting for each other.
TEST_F(PostgresStoreTest, AGroupLargerThanTheSocketBuffersBothWaysIsStored) {
    std::vector<Position> burst;
    for (int i = 0; i < 20000; ++i) {
        Position p = MakePosition("device-" + std::to_string(i), 10000 + i);
        p.address = "2001:db8:" + std::to_string(i) + "::" + std::string(40, 'a');
        burst.push_back(p);
    }
    std::string error;
    ASSERT_EQ(AppendPositions(store, &burst, &error), 1) << error;
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions"), 20000);
    EXPECT_EQ(db.Number("SELECT count(*) FROM device_states WHERE last_ms >= 10000"), 20000);
    for (size_t i : {size_t{0}, size_t{12345}, size_t{19999}}) {
        EXPECT_EQ(db.Text("SELECT login FROM positions WHERE id = " + std::to_string(burst[i].id)), burst[i].login);
    }
}

TEST(PostgresOpen, UnreachableServerIsAClearError) {
    // A socket directory where no server listens.
    std::string error;
    Store* store = OpenPostgres("postgresql:///vestrel?host=/nonexistent-vestrel-dir", 0, &error);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find("PostgreSQL"), std::string::npos) << error;
}

}  // namespace
