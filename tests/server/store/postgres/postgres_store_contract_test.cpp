// What store.h promises, on PostgreSQL: positions, accounts, login failures
// and sessions, with the texts a device or a browser may send.
#include <cmath>

#include "tests/server/store/account_sessions_check.h"
#include "tests/server/store/expired_rows_check.h"
#include "tests/server/store/postgres/postgres_test_helpers.h"

namespace {

class PostgresContract : public PostgresTest {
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

std::vector<Position> ReadAll(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, size_t pageSize) {
    std::vector<Position> all, page;
    PositionQuery query = RangeOf(login, fromMs, toMs, pageSize);
    std::string error;
    for (int pages = 0; pages < 1000; ++pages) {
        EXPECT_EQ(ReadPositions(store, query, &page, &error), 1) << error;
        all.insert(all.end(), page.begin(), page.end());
        if (page.size() < pageSize) break;
        query.afterMs = page.back().receivedMs;
        query.afterId = page.back().id;
    }
    return all;
}

TEST_F(PostgresContract, AppendedPositionsReadBackExactlyInPagesAndRanges) {
    // Texts as devices send them, and doubles that must survive the trip
    // through text unchanged.
    std::vector<Position> batch = {
        MakePosition("alice", 1000, 48.1173, 11.5167, static_cast<double>(6.3000002f)),
        MakePosition("bob", 1000, -33.86881234, -151.20930001, 0),
        MakePosition("alice", 2000, 89.99999999, 179.99999999, 1e-300, "2001:db8::1"),
        MakePosition("o'brien; DROP TABLE positions; --", 1500, 0.1, 0.2, 0.30000000000000004),
        MakePosition("tab\tand \"quote\" and \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\xb0", 1500, -0.0, 1.0 / 3, 123.456),
        MakePosition("alice", 2000, 1, 2, 3),  // same time as another: ordered by id
        MakePosition("alice", 3000, 4, 5, 6),
    };
    std::string error;
    std::vector<Position> stored = batch;
    ASSERT_EQ(AppendPositions(store, &stored, &error), 1) << error;
    for (size_t i = 1; i < stored.size(); ++i) EXPECT_GT(stored[i].id, stored[i - 1].id);

    std::vector<Position> all = ReadAll(store, "", 0, 10000, 2);
    ASSERT_EQ(all.size(), batch.size());
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_TRUE(all[i - 1].receivedMs < all[i].receivedMs ||
                    (all[i - 1].receivedMs == all[i].receivedMs && all[i - 1].id < all[i].id));
    }
    for (const Position& want : stored) {
        auto got = std::find_if(all.begin(), all.end(), [&](const Position& p) { return p.id == want.id; });
        ASSERT_NE(got, all.end());
        EXPECT_EQ(got->login, want.login);
        EXPECT_EQ(got->receivedMs, want.receivedMs);
        EXPECT_EQ(got->latitude, want.latitude);
        EXPECT_EQ(got->longitude, want.longitude);
        EXPECT_EQ(got->speed, want.speed);
        EXPECT_EQ(got->address, want.address);
    }
    // [from, to) for one login, in pages of one.
    std::vector<Position> alice = ReadAll(store, "alice", 1000, 3000, 1);
    ASSERT_EQ(alice.size(), 3u);
    EXPECT_EQ(alice[0].receivedMs, 1000);
    EXPECT_EQ(alice[1].id, stored[2].id);
    EXPECT_EQ(alice[2].id, stored[5].id);
    EXPECT_TRUE(ReadAll(store, "nobody", 0, 10000, 10).empty());

    std::vector<Position> latest;
    ASSERT_EQ(LatestPositions(store, "", &latest, &error), 1) << error;
    ASSERT_EQ(latest.size(), 4u);
    auto newest = [&](const std::string& login) {
        for (const Position& p : latest)
            if (p.login == login) return p.id;
        return int64_t{-1};
    };
    EXPECT_EQ(newest("alice"), stored[6].id);
    EXPECT_EQ(newest("bob"), stored[1].id);
    EXPECT_EQ(newest(batch[3].login), stored[3].id);
    ASSERT_EQ(LatestPositions(store, "alice", &latest, &error), 1) << error;
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].id, stored[6].id);
    ASSERT_EQ(LatestPositions(store, "nobody", &latest, &error), 1) << error;
    EXPECT_TRUE(latest.empty());

    int64_t removed = -1;
    ASSERT_EQ(PurgePositions(store, "alice", 2000, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(PurgePositions(store, "", 2000, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(ReadAll(store, "", 0, 10000, 100).size(), 3u);
}

TEST_F(PostgresContract, APageCostsTheSameAtTheEndOfALongRangeAsAtItsStart) {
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

TEST_F(PostgresContract, LargeGroupCommitIsOneTransaction) {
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

TEST_F(PostgresContract, Accounts) {
    std::string error;
    Account alice;
    alice.login = "alice";
    alice.passwordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    alice.createdMs = 1700000000123;
    Account root = alice;
    root.login = "root";
    root.admin = 1;
    ASSERT_EQ(AddAccount(store, alice, &error), 1) << error;
    ASSERT_EQ(AddAccount(store, root, &error), 1) << error;
    EXPECT_EQ(AddAccount(store, alice, &error), 0);
    EXPECT_NE(error.find("alice"), std::string::npos) << error;

    Account got;
    int found = -1;
    ASSERT_EQ(GetAccount(store, "alice", &got, &found, &error), 1) << error;
    ASSERT_EQ(found, 1);
    EXPECT_EQ(got.passwordHash, alice.passwordHash);
    EXPECT_EQ(got.createdMs, alice.createdMs);
    EXPECT_EQ(got.locked, 0);
    EXPECT_EQ(got.admin, 0);
    // Unknown, differently cased, cut short by a NUL, or not UTF-8 (as a
    // device may send): not found, and no error.
    for (const std::string& other : {std::string("nobody"), std::string("Alice"), std::string("alice\0x", 7),
                                     std::string("alic\xe9"), std::string("alice\xed\xa0\x80")}) {
        ASSERT_EQ(GetAccount(store, other, &got, &found, &error), 1) << error;
        EXPECT_EQ(found, 0) << other;
    }

    ASSERT_EQ(SetPasswordHash(store, "alice", "new-hash", &error), 1) << error;
    ASSERT_EQ(SetAccountLocked(store, "alice", 1, &error), 1) << error;
    ASSERT_EQ(GetAccount(store, "alice", &got, &found, &error), 1) << error;
    EXPECT_EQ(got.passwordHash, "new-hash");
    EXPECT_EQ(got.locked, 1);
    EXPECT_EQ(SetPasswordHash(store, "nobody", "x", &error), 0);
    EXPECT_EQ(SetAccountLocked(store, "nobody", 1, &error), 0);
    EXPECT_EQ(DeleteAccount(store, "nobody", 1, &error), 0);

    std::vector<Account> accounts;
    ASSERT_EQ(ListAccounts(store, &accounts, &error), 1) << error;
    ASSERT_EQ(accounts.size(), 2u);
    EXPECT_EQ(accounts[0].login, "alice");
    EXPECT_EQ(accounts[1].login, "root");
    EXPECT_EQ(accounts[1].admin, 1);
}

TEST_F(PostgresContract, DeletingAnAccountKeepsOrRemovesItsPositions) {
    std::string error;
    for (const char* login : {"keep", "drop"}) {
        Account account;
        account.login = login;
        account.passwordHash = "h";
        ASSERT_EQ(AddAccount(store, account, &error), 1) << error;
        std::vector<Position> positions = {MakePosition(login, 1), MakePosition(login, 2)};
        ASSERT_EQ(AppendPositions(store, &positions, &error), 1) << error;
        ASSERT_EQ(AddSession(store, std::string("digest-") + login, login, 99999, &error), 1) << error;
        int count = 0;
        ASSERT_EQ(RecordLoginFailure(store, login, "192.0.2.1", 10, 1000, &count, &error), 1) << error;
        ASSERT_EQ(LockLoginForAddress(store, login, "192.0.2.1", 5000, &error), 1) << error;
    }
    ASSERT_EQ(DeleteAccount(store, "keep", 0, &error), 1) << error;
    ASSERT_EQ(DeleteAccount(store, "drop", 1, &error), 1) << error;
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions WHERE login = 'keep'"), 2);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions WHERE login = 'drop'"), 0);
    EXPECT_EQ(db.Number("SELECT count(*) FROM accounts"), 0);
    EXPECT_EQ(db.Number("SELECT count(*) FROM sessions"), 0);
    EXPECT_EQ(db.Number("SELECT count(*) FROM login_failures"), 0);
    EXPECT_EQ(db.Number("SELECT count(*) FROM address_locks"), 0);
}

TEST_F(PostgresContract, LoginFailuresCountPerAddressWithinTheWindowAndOldOnesGo) {
    std::string error;
    const int64_t window = 15 * 60 * 1000;
    int count = 0;
    // Four long ago, then a run of recent ones from one address; another
    // address and another login count on their own.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.1", 1000 + i, window, &count, &error), 1) << error;
    }
    EXPECT_EQ(count, 4);
    const int64_t now = 1000 + window + 10;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.1", now + i, window, &count, &error), 1) << error;
        EXPECT_EQ(count, i);
    }
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.2", now, window, &count, &error), 1) << error;
    EXPECT_EQ(count, 1);
    ASSERT_EQ(RecordLoginFailure(store, "bob", "192.0.2.1", now, window, &count, &error), 1) << error;
    EXPECT_EQ(count, 1);
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT count(*) FROM login_failures WHERE login = 'alice' AND address = '192.0.2.1'"), 5);

    int64_t until = -1;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", now + window, &error), 1) << error;
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", now + 2 * window, &error), 1) << error;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, now + 2 * window);
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.2", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
}

TEST_F(PostgresContract, ConcurrentFailuresForOnePairAreAllCounted) {
    // Eight at once from one address: the counts seen are 1..8, each once,
    // so the fifth is never missed.
    std::vector<int> counts(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            std::string error;
            EXPECT_EQ(RecordLoginFailure(store, "alice", "192.0.2.9", 5000, 60000, &counts[i], &error), 1) << error;
        });
    }
    for (std::thread& t : threads) t.join();
    std::sort(counts.begin(), counts.end());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(counts[i], i + 1);
}

TEST_F(PostgresContract, Sessions) {
    std::string error;
    ASSERT_EQ(AddSession(store, "d1", "alice", 2000, &error), 1) << error;
    EXPECT_EQ(AddSession(store, "d1", "bob", 3000, &error), 0);
    std::string login;
    int found = -1;
    ASSERT_EQ(GetSession(store, "d1", 1999, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(login, "alice");
    struct Case {
        std::string digest;
        int64_t now;
    } gone[] = {{"d1", 2000}, {"d1", 5000}, {"unknown", 0}, {std::string("d1\0", 3), 0}};
    for (const Case& c : gone) {
        ASSERT_EQ(GetSession(store, c.digest, c.now, &login, &found, &error), 1) << error;
        EXPECT_EQ(found, 0) << c.digest << " at " << c.now;
    }
    ASSERT_EQ(DeleteSession(store, "d1", &error), 1) << error;
    ASSERT_EQ(GetSession(store, "d1", 0, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 0);
}

TEST_F(PostgresContract, PasswordChangeAndLockEndTheAccountsSessions) { CheckAccountChangesEndSessions(store); }

TEST_F(PostgresContract, RemoveExpiredTakesWhatNoCheckReadsAnyMore) { CheckRemoveExpired(store); }

TEST(PostgresOpen, UnreachableServerIsAClearError) {
    // A socket directory where no server listens.
    std::string error;
    Store* store = OpenPostgres("postgresql:///vestrel?host=/nonexistent-vestrel-dir", 0, &error);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find("PostgreSQL"), std::string::npos) << error;
}

}  // namespace
