// What every store does alike, whichever backend holds the rows: positions,
// accounts, login failures, address locks and sessions, with the texts a
// device or a browser may send. Each backend's test program instantiates
// StoreContract with its own ContractBackend.
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/store/store_backend.h"
#include "tests/server/store/store_contract.h"

namespace {

// Pages through `query`'s range with the last row's key, as exporters do.
std::vector<Position> ReadAllPages(Store* store, PositionQuery query, int* pages = nullptr) {
    std::vector<Position> all, page;
    std::string error;
    int count = 0;
    // The bound ends the loop even if a store ignored the key and returned the same page again and
    // again; the test then fails on its counts instead of hanging.
    for (int guard = 0; guard < 1000; ++guard) {
        EXPECT_EQ(ReadPositions(store, query, &page, &error), 1) << error;
        if (page.empty()) break;
        // The empty page that ends the loop is not counted: nine rows at limit 3 take four reads
        // and give a count of 3.
        ++count;
        EXPECT_LE(page.size(), query.limit);
        all.insert(all.end(), page.begin(), page.end());
        // The key needs both halves. With the time alone, rows sharing the last row's millisecond
        // would be skipped or read twice. `query` is a copy, so the caller's key stays as it was.
        query.afterMs = page.back().receivedMs;
        query.afterId = page.back().id;
    }
    if (pages) *pages = count;
    return all;
}

// Collects what a position listener is told. The listener may run on a thread other than the
// test's, so both sides take `lock`. Count locks it too, and std::mutex is not recursive: code
// already holding the lock must read positions.size() directly.
struct Heard {
    std::mutex lock;
    std::vector<Position> positions;
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return positions.size();
    }
};

// `context` is the pointer given to SetPositionListener and must be a Heard that outlives the
// registration. Batches are added one after the other, so several commits add up in the order they
// were told.
void Remember(void* context, const std::vector<Position>& committed) {
    Heard* heard = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> hold(heard->lock);
    heard->positions.insert(heard->positions.end(), committed.begin(), committed.end());
}

// Follows one batch through append, listener, reopening and reading. The logins hold a quote, SQL
// text, a tab and UTF-8 of two, three and four bytes, and the doubles are compared exactly, so a
// store that builds SQL from text or rounds numbers fails here.
TEST_P(StoreContract, PositionsReadBackExactlyWithTheirIdsAndSurviveReopening) {
    Heard heard;
    SetPositionListener(store, Remember, &heard);
    // Texts as devices send them, and doubles that must come back unchanged.
    std::vector<Position> batch = {
        MakePosition("alice", 1000, -33.865143, -151.2099, static_cast<double>(6.3000002f), "2001:db8::1"),
        MakePosition("bob", 1000, 90, 180, 0, "10.0.0.2"),
        MakePosition("alice", 2000, 89.99999999, 179.99999999, 1e-300),
        MakePosition("o'brien; DROP TABLE positions; --", 1500, 0.1, 0.2, 0.30000000000000004),
        MakePosition("tab\tand \"quote\" and \xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\xb0", 1500, -0.0, 1.0 / 3, 123.456),
    };
    // The append writes the new ids into the vector it is given, so `stored` is what the later
    // checks compare against.
    std::vector<Position> stored = batch;
    ASSERT_EQ(AppendPositions(store, &stored, &error), 1) << error;
    EXPECT_GT(stored[0].id, 0);
    for (size_t i = 1; i < stored.size(); ++i) EXPECT_GT(stored[i].id, stored[i - 1].id);
    // The listener hears of the commit with the ids given.
    ASSERT_TRUE(Eventually([&] { return heard.Count() >= stored.size(); }));
    {
        // Held in a block of its own, so the lock is free again before the listener is taken away
        // below; a listener call still running could otherwise wait on it.
        std::lock_guard<std::mutex> hold(heard.lock);
        ASSERT_EQ(heard.positions.size(), stored.size());
        for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(heard.positions[i].id, stored[i].id);
    }
    // `heard` lives on this test's stack, so the store must stop pointing at it before the test
    // goes on to reopen and finish.
    SetPositionListener(store, nullptr, nullptr);

    Reopen();
    std::vector<Position> read;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 10000, 100), &read, &error), 1) << error;
    ASSERT_EQ(read.size(), batch.size());
    for (const Position& want : stored) {
        // Looked up by id because rows come back in time order: the batch's times 1000, 1000,
        // 2000, 1500, 1500 are read as 1000, 1000, 1500, 1500, 2000, so indexes don't match.
        auto got = std::find_if(read.begin(), read.end(), [&](const Position& p) { return p.id == want.id; });
        ASSERT_NE(got, read.end());
        EXPECT_EQ(got->login, want.login);
        EXPECT_EQ(got->receivedMs, want.receivedMs);
        EXPECT_EQ(got->latitude, want.latitude);
        EXPECT_EQ(got->longitude, want.longitude);
        EXPECT_EQ(got->speed, want.speed);
        EXPECT_EQ(got->address, want.address);
    }

    // An empty batch is no transaction and no error.
    std::vector<Position> none;
    EXPECT_EQ(AppendPositions(store, &none, &error), 1) << error;
}

// The group commit's pipeline: a commit whose sync is left to SyncLog, run
// from another thread as the pipeline does, is kept like any other.
TEST_P(StoreContract, ACommitLeftToSyncLogReadsBackWithItsIdsAfterTheSyncAndAReopening) {
    std::vector<Position> batch = {MakePosition("alice", 1000), MakePosition("bob", 1001)};
    // The ids are handed out by the commit itself, before any sync has run.
    ASSERT_EQ(AppendPositionsUnsynced(store, &batch, &error), 1) << error;
    EXPECT_GT(batch[0].id, 0);
    EXPECT_GT(batch[1].id, batch[0].id);
    int synced = 0;
    // The thread writes `synced` and `error` without a lock. That holds because the test touches
    // neither until join returns, which also makes the written values visible here.
    std::thread syncing([&] { synced = SyncLog(store, &error); });
    syncing.join();
    ASSERT_EQ(synced, 1) << error;
    Reopen();
    std::vector<Position> read;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 10000, 100), &read, &error), 1) << error;
    ASSERT_EQ(read.size(), 2u);
    // The two times differ by a millisecond, so the read order is known and the rows can be
    // compared by index.
    EXPECT_EQ(read[0].id, batch[0].id);
    EXPECT_EQ(read[1].id, batch[1].id);
}

// Paging must resume in the middle of a run of equal times. The rows are stored out of time order
// as well, so a store that returned them in insertion order would fail.
TEST_P(StoreContract, PagingByTimeAndIdLosesAndRepeatsNothingAcrossEqualTimes) {
    // Seven reports at the same millisecond straddle every page boundary of
    // size 3; the range holds fromMs and not toMs.
    std::vector<Position> batch;
    batch.push_back(MakePosition("alice", 999));  // before the range
    for (int i = 0; i < 7; ++i) batch.push_back(MakePosition(i % 2 ? "bob" : "alice", 5000));
    batch.push_back(MakePosition("alice", 1000));  // first of the range
    batch.push_back(MakePosition("bob", 7000));
    batch.push_back(MakePosition("alice", 9000));  // = toMs, outside
    Append(batch);

    int pages = 0;
    std::vector<Position> all = ReadAllPages(store, RangeOf("", 1000, 9000, 3), &pages);
    ASSERT_EQ(all.size(), 9u);
    // The pages hold 1000, 5000, 5000, then 5000 three times, then 5000, 5000, 7000. Both page
    // ends fall where the next row has the same time or follows one that does, so the id decides
    // where to go on.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(all.front().receivedMs, 1000);
    EXPECT_EQ(all.back().receivedMs, 7000);
    for (size_t i = 1; i < all.size(); ++i) {
        // Strictly rising by time and then id, so a row read twice fails here even if another was
        // lost and the total still came to nine.
        bool ordered = all[i - 1].receivedMs < all[i].receivedMs ||
                       (all[i - 1].receivedMs == all[i].receivedMs && all[i - 1].id < all[i].id);
        EXPECT_TRUE(ordered) << "row " << i;
    }

    // One login, in pages of one and of two.
    for (size_t page : {1u, 2u}) {
        std::vector<Position> alice = ReadAllPages(store, RangeOf("alice", 1000, 9000, page));
        ASSERT_EQ(alice.size(), 5u) << page;  // 1000 and four at 5000
        for (const Position& p : alice) EXPECT_EQ(p.login, "alice");
    }
    // A login without rows is an empty answer and not an error; ReadAllPages checks the return
    // value on the way.
    EXPECT_TRUE(ReadAllPages(store, RangeOf("carol", 0, 10000, 2)).empty());

    // A key before the range starts at the range, not before it; a key
    // past every row reads nothing.
    PositionQuery early = RangeOf("", 1000, 9000, 100);
    early.afterMs = 0;
    early.afterId = 0;
    EXPECT_EQ(ReadAllPages(store, early).size(), 9u);
    PositionQuery late = RangeOf("", 1000, 9000, 100);
    late.afterMs = INT64_MAX;
    late.afterId = INT64_MAX;
    EXPECT_TRUE(ReadAllPages(store, late).empty());
}

// The newest report goes by its time first and by its id second, not by the order of storing
// alone: bob's 2500 is stored after his 3000 and still must not replace it.
TEST_P(StoreContract, LatestIsTheNewestOfEachLoginWithTiesGoingToTheLaterId) {
    std::vector<Position> none;
    ASSERT_EQ(LatestPositions(store, "", &none, &error), 1) << error;
    EXPECT_TRUE(none.empty());

    // The third argument is the latitude, used here as a mark to tell apart rows of the same login
    // and time: alice at 4000 has one row with 2 and, later, one with 3.
    Append({MakePosition("bob", 3000, 1), MakePosition("alice", 2000, 1), MakePosition("alice", 4000, 2),
            MakePosition("carol", 1000, 1)});
    // Same time as alice's newest, stored later: this one is the latest.
    Append({MakePosition("alice", 4000, 3), MakePosition("bob", 2500, 9)});

    std::vector<Position> latest;
    ASSERT_EQ(LatestPositions(store, "", &latest, &error), 1) << error;
    ASSERT_EQ(latest.size(), 3u);
    // Sorted by the test, so no order is asked of LatestPositions for the whole set.
    std::sort(latest.begin(), latest.end(), [](const Position& a, const Position& b) { return a.login < b.login; });
    EXPECT_EQ(latest[0].login, "alice");
    EXPECT_EQ(latest[0].latitude, 3);
    EXPECT_EQ(latest[1].login, "bob");
    EXPECT_EQ(latest[1].receivedMs, 3000);
    EXPECT_EQ(latest[2].login, "carol");

    ASSERT_EQ(LatestPositions(store, "bob", &latest, &error), 1) << error;
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(latest[0].latitude, 1);
    // `latest` still holds bob's row here. The call must replace what the vector held, so an
    // unknown login leaves it empty.
    ASSERT_EQ(LatestPositions(store, "dave", &latest, &error), 1) << error;
    EXPECT_TRUE(latest.empty());
}

// The bound is exclusive and the login filter is optional, with the empty login meaning all of
// them. The counts returned must cover the whole purge, not just the last round of its loop.
TEST_P(StoreContract, PurgeRemovesOnlyOlderPositionsOfTheGivenLoginOrOfAll) {
    // More rows than a purge (or an insert) takes at once, so its loop is
    // run through.
    std::vector<Position> many;
    // Where i is a multiple of 5 the row is bob's, so he gets 5000 and alice 20000, at times from
    // 1000 to 1099.
    for (int i = 0; i < 25000; ++i) many.push_back(MakePosition(i % 5 ? "alice" : "bob", 1000 + i % 100));
    many.push_back(MakePosition("alice", 5000));
    many.push_back(MakePosition("bob", 5000));
    Append(many);

    int64_t removed = -1;
    ASSERT_EQ(PurgePositions(store, "bob", 6000, &removed, &error), 1) << error;
    // Bob's 5000 rows and his one at 5000, which also lies before the bound of 6000.
    EXPECT_EQ(removed, 5001);
    ASSERT_EQ(PurgePositions(store, "", 5000, &removed, &error), 1) << error;
    // Alice's 20000 early rows. Her row at 5000 equals the bound and stays, which is the single
    // row found at the end.
    EXPECT_EQ(removed, 20000);
    ASSERT_EQ(PurgePositions(store, "", 5000, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 0);

    std::vector<Position> left;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 100000, 100), &left, &error), 1) << error;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].login, "alice");
    EXPECT_EQ(left[0].receivedMs, 5000);
}

// One call removes at most `limit` rows, so a caller can purge in small steps and stop once a call
// removes fewer than it allowed. Rows at the bound itself are kept.
TEST_P(StoreContract, OldestPurgeTakesAtMostItsLimitOldestFirstAndSaysWhenNoneIsLeft) {
    // Times out of order, two logins, and rows at the bound itself.
    std::vector<Position> rows;
    // Gives 3000, 2900 and so on down to 2400, so the oldest row is stored last and has the
    // highest id of the seven; a purge that went by id would take the wrong ones.
    for (int i = 0; i < 7; ++i) rows.push_back(MakePosition(i % 2 ? "alice" : "bob", 3000 - i * 100));
    rows.push_back(MakePosition("alice", 5000));
    rows.push_back(MakePosition("bob", 5000));
    rows.push_back(MakePosition("bob", 9000));
    Append(rows);

    int64_t removed = -1;
    ASSERT_EQ(PurgeOldestPositions(store, 5000, 3, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 3);
    std::vector<Position> left;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 100000, 100), &left, &error), 1) << error;
    ASSERT_EQ(left.size(), 7u);
    EXPECT_EQ(left.front().receivedMs, 2700);  // 2400, 2500, 2600 went first
    ASSERT_EQ(PurgeOldestPositions(store, 5000, 3, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 3);
    // After 2400 to 2600 and 2700 to 2900, just the row at 3000 is left below the bound.
    ASSERT_EQ(PurgeOldestPositions(store, 5000, 3, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 1);  // fewer than the limit: done
    ASSERT_EQ(PurgeOldestPositions(store, 5000, 3, &removed, &error), 1) << error;
    EXPECT_EQ(removed, 0);
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 100000, 100), &left, &error), 1) << error;
    ASSERT_EQ(left.size(), 3u);
    for (const Position& p : left) EXPECT_GE(p.receivedMs, 5000);
}

TEST_P(StoreContract, HealthCheckAnswersOnAnOpenStore) { EXPECT_EQ(CheckStoreHealth(store, &error), 1) << error; }

TEST_P(StoreContract, AccountsAddChangeListAndRefuseWhatIsNotThere) {
    Account alice = MakeAccount("alice");
    ASSERT_EQ(AddAccount(store, alice, &error), 1) << error;
    Account admin = MakeAccount("admin");
    admin.admin = 1;
    ASSERT_EQ(AddAccount(store, admin, &error), 1) << error;

    // A login already taken is refused with 0, and the error must name it, since an operator sees
    // that text.
    EXPECT_EQ(AddAccount(store, MakeAccount("alice"), &error), 0);
    EXPECT_NE(error.find("alice"), std::string::npos) << error;

    Account got;
    // Two answers are kept apart: the return value says whether the store could answer, `found`
    // whether the account exists. Starting at -1 shows up a call that never sets it.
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
        // The NUL case is built with its length, 7, to keep the bytes after the NUL. A store that
        // bound it as a C string would look up "alice" and find her. The last text ends in an
        // encoded surrogate, which is not valid UTF-8.
        ASSERT_EQ(GetAccount(store, other, &got, &found, &error), 1) << error;
        EXPECT_EQ(found, 0) << other;
    }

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
    // admin was added second but comes first, so the list is in login order and not in the order
    // of adding.
    EXPECT_EQ(list[0].login, "admin");
    EXPECT_EQ(list[0].admin, 1);
    EXPECT_EQ(list[1].login, "alice");

    // Emptied so that the name looked for below can only come from the call that fails next.
    error.clear();
    EXPECT_EQ(SetPasswordHash(store, "nobody", "x", &error), 0);
    EXPECT_NE(error.find("nobody"), std::string::npos);
    EXPECT_EQ(SetAccountLocked(store, "nobody", 1, &error), 0);
    EXPECT_EQ(DeleteAccount(store, "nobody", 1, &error), 0);
}

// Settings are the interval and the south and west flags. The test changes them through a whole
// Account and checks that the fields beside them are left alone.
TEST_P(StoreContract, AccountSettingsAreStoredListedAndChangedAlone) {
    Account south = MakeAccount("south");
    south.intervalS = 300;
    south.south = 1;
    ASSERT_EQ(AddAccount(store, south, &error), 1) << error;
    ASSERT_EQ(AddAccount(store, MakeAccount("plain"), &error), 1) << error;
    ASSERT_EQ(AddSession(store, "digest", "south", 1000000, &error), 1) << error;

    Account got;
    int found = 0;
    ASSERT_EQ(GetAccount(store, "plain", &got, &found, &error), 1) << error;
    EXPECT_EQ(got.intervalS, 30);
    EXPECT_EQ(got.south + got.west, 0);

    Account change = south;
    change.intervalS = 5;
    change.south = 0;
    change.west = 1;
    // A different hash on purpose: SetAccountSettings is handed a full Account and must not write
    // this field, as the comparison with south's first hash shows.
    change.passwordHash = "$argon2id$not-this";
    ASSERT_EQ(SetAccountSettings(store, change, &error), 1) << error;
    std::vector<Account> list;
    ASSERT_EQ(ListAccounts(store, &list, &error), 1) << error;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].intervalS, 30);
    EXPECT_EQ(list[1].login, "south");
    EXPECT_EQ(list[1].intervalS, 5);
    EXPECT_EQ(list[1].south, 0);
    EXPECT_EQ(list[1].west, 1);
    // Only the settings change: not the password, and the sessions stay.
    EXPECT_EQ(list[1].passwordHash, south.passwordHash);
    std::string login;
    // Asked at time 0, well before the session's end at 1000000, so a miss could only mean that it
    // was deleted.
    ASSERT_EQ(GetSession(store, "digest", 0, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 1);

    change.login = "nobody";
    // An update that matches no row would pass silently in SQL; the store must turn it into a
    // failure that names the login.
    EXPECT_EQ(SetAccountSettings(store, change, &error), 0);
    EXPECT_NE(error.find("nobody"), std::string::npos) << error;
}

// The last argument that counts in DeleteAccount decides about positions: 0 keeps them, 1 removes
// them. Sessions, address locks and failures go in both cases.
TEST_P(StoreContract, DeletingAnAccountKeepsItsPositionsOnlyWhenAsked) {
    for (const char* login : {"keep", "drop", "other"}) ASSERT_EQ(AddAccount(store, MakeAccount(login), &error), 1);
    Append({MakePosition("keep", 1000), MakePosition("drop", 1000), MakePosition("other", 1000)});
    int count = 0;
    for (const char* login : {"keep", "drop", "other"}) {
        // Each login gets exactly one failure, one lock and one session, so the raw counts further
        // down can be an exact 0 and 1.
        ASSERT_EQ(RecordLoginFailure(store, login, "192.0.2.1", 1000, 900000, &count, &error), 1) << error;
        ASSERT_EQ(LockLoginForAddress(store, login, "192.0.2.1", 5000, &error), 1) << error;
        ASSERT_EQ(AddSession(store, std::string("digest-") + login, login, 10000, &error), 1) << error;
    }

    ASSERT_EQ(DeleteAccount(store, "keep", 0, &error), 1) << error;
    ASSERT_EQ(DeleteAccount(store, "drop", 1, &error), 1) << error;

    std::vector<Position> left;
    ASSERT_EQ(ReadPositions(store, RangeOf("", 0, 2000, 10), &left, &error), 1) << error;
    ASSERT_EQ(left.size(), 2u);
    // The rows share the time 1000, so they come back by id, which is the order they were appended
    // in.
    EXPECT_EQ(left[0].login, "keep");
    EXPECT_EQ(left[1].login, "other");

    std::vector<Account> list;
    ASSERT_EQ(ListAccounts(store, &list, &error), 1) << error;
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].login, "other");

    // The deleted accounts' sessions, locks and failures are gone; the
    // other account's stay.
    for (const char* table : {"sessions", "address_locks", "login_failures"}) {
        // Counted in the tables themselves, since asking through the store could not tell a
        // removed row from one that is merely ignored.
        EXPECT_EQ(backend->Number(std::string("SELECT count(*) FROM ") + table + " WHERE login <> 'other'"), 0)
            << table;
        EXPECT_EQ(backend->Number(std::string("SELECT count(*) FROM ") + table + " WHERE login = 'other'"), 1) << table;
    }

    // A login freed by deletion can be taken again.
    EXPECT_EQ(AddAccount(store, MakeAccount("drop"), &error), 1) << error;
}

// A failure counts while its time is greater than atMs minus the window. The number returned
// includes the failure just recorded.
TEST_P(StoreContract, LoginFailuresAreCountedInTheirWindowPerLoginAndAddressAndOldOnesDropped) {
    const int64_t window = 15 * 60 * 1000;
    struct Row {
        const char* login;
        const char* address;
        int64_t atMs;
        int count;  // failures of this pair within the window ending here
    };
    const Row rows[] = {
        {"alice", "192.0.2.1", 1000000, 1},
        {"alice", "192.0.2.1", 1000001, 2},
        {"alice", "192.0.2.9", 1000002, 1},               // another address counts alone
        {"bob", "192.0.2.1", 1000002, 1},                 // and another login
        {"alice", "192.0.2.1", 1000000 + window - 1, 3},  // the first is still inside
        {"alice", "192.0.2.1", 1000000 + window, 3},      // now the first has left
        {"alice", "192.0.2.1", 1000001 + window * 3, 1},  // all earlier ones have left
    };
    // The rows build on each other and must run in order. With the window of 900000, the fifth, at
    // 1899999, has its cutoff at 999999, so the failure at 1000000 counts and makes 3. The sixth,
    // at 1900000, has its cutoff at 1000000: that failure drops out and the new one comes in,
    // again 3.
    for (const Row& row : rows) {
        int count = -1;
        ASSERT_EQ(RecordLoginFailure(store, row.login, row.address, row.atMs, window, &count, &error), 1) << error;
        EXPECT_EQ(count, row.count) << row.login << " " << row.address << " at " << row.atMs;
    }
    // Rows that left the window were removed, not only skipped.
    EXPECT_EQ(backend->Number("SELECT count(*) FROM login_failures WHERE login = 'alice' AND address = '192.0.2.1'"),
              1);

    // Counts are kept in the store, so a restart does not reset them.
    Reopen();
    int count = -1;
    // One millisecond after the last recorded failure, so that one and this one make 2; a counter
    // held in memory would start again at 1.
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.1", 1000002 + window * 3, window, &count, &error), 1);
    EXPECT_EQ(count, 2);
}

// Recording and counting must be one step in the store. If two threads could both insert and then
// count, or both count first, two of them would see the same number.
TEST_P(StoreContract, FailuresRecordedAtOnceForOnePairAreAllCounted) {
    // Eight at once from one address: the counts seen are 1..8, each once,
    // so the fifth is never missed.
    std::vector<int> counts(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // `i` is captured by value because the loop changes it while threads start. Each thread
        // writes its own element of `counts`, which has its full size already, and keeps its own
        // error text, so nothing is shared without a lock.
        threads.emplace_back([&, i] {
            std::string threadError;
            EXPECT_EQ(RecordLoginFailure(store, "alice", "192.0.2.9", 5000, 60000, &counts[i], &threadError), 1)
                << threadError;
        });
    }
    for (std::thread& t : threads) t.join();
    // Threads finish in any order; sorted, the numbers must be exactly 1 to 8, and a repeated one
    // would show a lost update.
    std::sort(counts.begin(), counts.end());
    for (int i = 0; i < 8; ++i) EXPECT_EQ(counts[i], i + 1);
}

// The lock belongs to the pair of login and address: changing either half must read as not locked.
TEST_P(StoreContract, AddressLocksArePerLoginAndAddressAndOutliveARestart) {
    int64_t until = -1;
    // A pair without a lock reads as 0 and not as an error. The call takes no current time, so
    // comparing the end with the clock is left to its caller.
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", 5000, &error), 1) << error;
    // Locking a pair again replaces its end, so 8000 is read back after the reopening and not
    // 5000.
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", 8000, &error), 1) << error;  // renewed

    Reopen();
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 8000);
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.2", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LoginLockedUntil(store, "bob", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
}

// Two kinds of lock come back side by side: `locked` is the account's own flag, `until` the end of
// the lock on this login from this address. Neither may hide or change the other.
TEST_P(StoreContract, ALoginCheckReadsTheAccountAndItsLockForTheSenderInOneLook) {
    Account alice = MakeAccount("alice");
    alice.intervalS = 30;
    ASSERT_EQ(AddAccount(store, alice, &error), 1) << error;
    ASSERT_EQ(AddAccount(store, MakeAccount("bob"), &error), 1) << error;
    ASSERT_EQ(SetAccountLocked(store, "bob", 1, &error), 1) << error;
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", 9000, &error), 1) << error;
    ASSERT_EQ(LockLoginForAddress(store, "bob", "192.0.2.2", 7000, &error), 1) << error;
    // Bob shows that the two are independent: locked with no address lock from one sender, locked
    // with one from the other. The last case has an address that is not valid UTF-8; the account
    // is still found and just the lock reads as 0.
    struct Case {
        std::string login, address;
        int found, locked;
        int64_t until;
    } cases[] = {
        {"alice", "192.0.2.1", 1, 0, 9000},
        {"alice", "192.0.2.2", 1, 0, 0},  // another sender's lock is not this one's
        {"bob", "192.0.2.1", 1, 1, 0},
        {"bob", "192.0.2.2", 1, 1, 7000},
        {"carol", "192.0.2.1", 0, 0, 0},
        {std::string("alice\0x", 7), "192.0.2.1", 0, 0, 0},
        {"alice", std::string("192.0.2.1\xff", 10), 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login + " from " + c.address);
        Account got;
        int found = -1;
        int64_t until = -1;
        ASSERT_EQ(GetAccountAndAddressLock(store, c.login, c.address, &got, &found, &until, &error), 1) << error;
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(until, c.until);
        // For an unknown login `found` and `until` are all there is to check; nothing is expected
        // of `got`.
        if (!c.found) continue;
        EXPECT_EQ(got.login, c.login);
        EXPECT_EQ(got.locked, c.locked);
        EXPECT_EQ(got.passwordHash, MakeAccount(c.login).passwordHash);
        EXPECT_EQ(got.intervalS, c.login == "alice" ? 30 : MakeAccount("bob").intervalS);
    }
}

// A session is found while its end is greater than the time asked, so one ending at 10000 is there
// at 9999 and gone at 10000.
TEST_P(StoreContract, SessionsAreFoundUntilTheyExpireOrAreDeleted) {
    ASSERT_EQ(AddSession(store, "d1", "alice", 10000, &error), 1) << error;
    EXPECT_EQ(AddSession(store, "d1", "bob", 20000, &error), 0);  // a digest is never reused

    struct Row {
        std::string digest;
        int64_t nowMs;
        int found;
    };
    // The row at 10000 also checks the refused second add: had bob's session, ending at 20000,
    // replaced alice's, it would be found here. Digests are compared byte for byte, so "D1" and a
    // "d1" with a NUL after it are both unknown.
    const Row rows[] = {
        {"d1", 9999, 1},   {"d1", 10000, 0}, {"d1", 20000, 0},
        {"unknown", 0, 0}, {"D1", 0, 0},     {std::string("d1\0", 3), 0, 0},  // cut short by a NUL
    };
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

// Asks at time 0, so an end that has passed can't be mistaken for a deletion: found means still
// stored. `after` names the step in the failure text. An ASSERT here leaves this helper alone, and
// the calling test carries on.
void ExpectSessions(Store* store, const std::vector<std::string>& alive, const std::vector<std::string>& ended,
                    const char* after) {
    std::string error, login;
    for (const std::string& digest : alive) {
        int found = -1;
        ASSERT_EQ(GetSession(store, digest, 0, &login, &found, &error), 1) << error;
        EXPECT_EQ(found, 1) << digest << " after " << after;
    }
    for (const std::string& digest : ended) {
        int found = -1;
        ASSERT_EQ(GetSession(store, digest, 0, &login, &found, &error), 1) << error;
        EXPECT_EQ(found, 0) << digest << " after " << after;
    }
}

// A password change or a lock ends the account's web sessions for good, and
// only that account's.
TEST_P(StoreContract, PasswordChangeAndLockEndTheAccountsSessions) {
    for (const char* login : {"alice", "bob"}) ASSERT_EQ(AddAccount(store, MakeAccount(login), &error), 1) << error;
    // Far beyond any time asked about, so the sessions below can only go by being ended.
    const int64_t expires = 1000000;
    for (const char* digest : {"alice-1", "alice-2"}) ASSERT_EQ(AddSession(store, digest, "alice", expires, &error), 1);
    ASSERT_EQ(AddSession(store, "bob-1", "bob", expires, &error), 1) << error;

    // Unlocking an account that is not locked changes nothing.
    ASSERT_EQ(SetAccountLocked(store, "alice", 0, &error), 1) << error;
    ExpectSessions(store, {"alice-1", "alice-2", "bob-1"}, {}, "an unlock");

    ASSERT_EQ(SetPasswordHash(store, "alice", "$argon2id$v=19$m=19456,t=2,p=1$bmV3$bmV3", &error), 1) << error;
    ExpectSessions(store, {"bob-1"}, {"alice-1", "alice-2"}, "a password change");

    // A session made after the change lives until the lock, and the unlock
    // does not bring it back.
    ASSERT_EQ(AddSession(store, "alice-3", "alice", expires, &error), 1) << error;
    ASSERT_EQ(SetAccountLocked(store, "alice", 1, &error), 1) << error;
    ExpectSessions(store, {"bob-1"}, {"alice-3"}, "a lock");
    ASSERT_EQ(SetAccountLocked(store, "alice", 0, &error), 1) << error;
    ExpectSessions(store, {"bob-1"}, {"alice-3"}, "the unlock");

    // A change that fails for want of the account ends nothing.
    ASSERT_EQ(AddSession(store, "ghost-1", "ghost", expires, &error), 1) << error;
    EXPECT_EQ(SetPasswordHash(store, "ghost", "x", &error), 0);
    EXPECT_EQ(SetAccountLocked(store, "ghost", 1, &error), 0);
    ExpectSessions(store, {"ghost-1"}, {}, "a failed change");

    ASSERT_EQ(DeleteAccountSessions(store, "bob", &error), 1) << error;
    // Having no session to delete is a success, unlike changing an account that is not there.
    ASSERT_EQ(DeleteAccountSessions(store, "nobody", &error), 1) << error;
    ExpectSessions(store, {"ghost-1"}, {"bob-1"}, "DeleteAccountSessions");
}

// RemoveExpired takes the sessions, login failures and address locks that
// no check reads any more, at their exact edges, and nothing that still
// counts.
TEST_P(StoreContract, RemoveExpiredTakesWhatNoCheckReadsAnyMore) {
    const int64_t now = 1800000000000;
    const int64_t window = 15 * 60 * 1000;
    // A session is found while expires > now, so one ending at now is gone.
    ASSERT_EQ(AddSession(store, "ended", "alice", now - 1, &error), 1) << error;
    ASSERT_EQ(AddSession(store, "ends-now", "alice", now, &error), 1) << error;
    ASSERT_EQ(AddSession(store, "live", "alice", now + 1, &error), 1) << error;
    // Failures count while at > now - window. Recorded with a window as
    // long as time, so that recording prunes nothing itself.
    struct Failure {
        const char* address;
        int64_t atMs;
    };
    const Failure failures[] = {
        {"192.0.2.1", now - window},      // leaves the window now
        {"192.0.2.1", now - window + 1},  // still counts
        {"2001:db8::1", now - window - 60000},
    };
    for (const Failure& f : failures) {
        int count = 0;
        ASSERT_EQ(RecordLoginFailure(store, "alice", f.address, f.atMs, f.atMs, &count, &error), 1) << error;
    }
    // The same edge as for sessions: a lock that ends at `now` is over and is removed, while bob's
    // still has a millisecond to run and stays.
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", now, &error), 1) << error;
    ASSERT_EQ(LockLoginForAddress(store, "bob", "192.0.2.1", now + 1, &error), 1) << error;

    ExpiredCounts removed;
    ASSERT_EQ(RemoveExpired(store, now, window, &removed, &error), 1) << error;
    EXPECT_EQ(removed.sessions, 2);
    // The failure exactly one window old and the one from 2001:db8::1, a minute older still. The
    // one a millisecond inside the window stays.
    EXPECT_EQ(removed.failures, 2);
    EXPECT_EQ(removed.locks, 1);

    // Asked at time 0, every session still stored is found: only "live" is.
    ExpectSessions(store, {"live"}, {"ended", "ends-now"}, "RemoveExpired");
    // Counted over all time, what is left of each pair (plus the one added).
    int count = -1;
    // Passing `now` as the window puts the cutoff at 0, so this counts whatever is still stored
    // for the pair: the one failure kept and the one recorded here make 2. For 2001:db8::1 just
    // the new one is left, which gives 1.
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.1", now, now, &count, &error), 1) << error;
    EXPECT_EQ(count, 2);
    ASSERT_EQ(RecordLoginFailure(store, "alice", "2001:db8::1", now, now, &count, &error), 1) << error;
    EXPECT_EQ(count, 1);
    int64_t until = -1;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LoginLockedUntil(store, "bob", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, now + 1);
    // Nothing to remove is no error; the counts may be left out.
    ASSERT_EQ(RemoveExpired(store, now, window, nullptr, &error), 1) << error;
}

// ---- Zones and events ----

Zone NewZone(const std::string& name, const std::string& geometry, double speedLimitKn = 0,
             std::vector<std::string> logins = {}) {
    Zone z;
    z.name = name;
    z.geometry = geometry;
    z.speedLimitKn = speedLimitKn;
    // No logins means a zone for everybody, so the flag and the list can't contradict each other
    // in zones made here.
    z.everyLogin = logins.empty();
    z.logins = logins;
    return z;
}

// A circle of 200 m at 48.137 N 11.575 E; a point 0.001 degrees of
// latitude (111 m) north of the centre is in it, 0.01 (1.1 km) is not.
const char* const kDepot = R"({"type":"Point","coordinates":[11.575,48.137],"radius":200})";
// A box 0.2 degrees wide that crosses the 180th meridian, from 179.9 to -179.9. Read as plain
// numbers it would span almost the whole globe the other way, so it tests both the parsing and the
// inside check there.
const char* const kYard =
    R"({"type":"Polygon","coordinates":[[[179.9,-17],[-179.9,-17],[-179.9,-16],[179.9,-16],[179.9,-17]]]})";

// The counterpart of Heard for events, without a Count: a test that reads `events` while the store
// may still call the listener must take `lock` itself.
struct HeardEvents {
    std::mutex lock;
    std::vector<Event> events;
};

// `context` must be the HeardEvents given to SetEventListener, alive for as long as the listener
// is set.
void RememberEvents(void* context, const std::vector<Event>& committed) {
    HeardEvents* heard = static_cast<HeardEvents*>(context);
    std::lock_guard<std::mutex> hold(heard->lock);
    heard->events.insert(heard->events.end(), committed.begin(), committed.end());
}

std::vector<Event> AllEvents(Store* store, EventQuery query = EventQuery()) {
    // A zero toMs or limit counts as not set and is replaced, so a default query reads everything.
    // A test that wants an end must give one other than 0.
    if (query.toMs == 0) query.toMs = INT64_MAX;
    if (query.limit == 0) query.limit = 1000;
    std::vector<Event> all, page;
    std::string error;
    for (int guard = 0; guard < 1000; ++guard) {
        EXPECT_EQ(ReadEvents(store, query, &page, &error), 1) << error;
        if (page.empty()) break;
        all.insert(all.end(), page.begin(), page.end());
        // Pages go on from the last event's time and id together, as many events can share one
        // millisecond.
        query.afterMs = page.back().atMs;
        query.afterId = page.back().id;
    }
    return all;
}

// Turns events into one string that a test can compare at a glance, such as
// "alice:enter@Depot@2000 alice:overspeed@4000". The zone part is left out when the event has no
// zone name. Ids, fixes and speeds are not in it and have to be checked separately.
std::string Described(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) {
        out += (out.empty() ? "" : " ") + e.login + ":" + e.kind + (e.zoneName.empty() ? "" : "@" + e.zoneName) +
               "@" + std::to_string(e.atMs);
    }
    return out;
}

// Names are the key here: they must be unique and are what a zone is deleted by, while the id is
// given by the store and written back into the Zone passed in.
TEST_P(StoreContract, ZonesAreAddedListedAndDeletedByName) {
    Zone depot = NewZone("Depot", kDepot, 0, {"alice", "o'brien"});
    ASSERT_EQ(AddZone(store, &depot, &error), 1) << error;
    EXPECT_GT(depot.id, 0);
    Zone yard = NewZone("Yard \xe2\x82\xac \"west\"", kYard, 12.5);
    ASSERT_EQ(AddZone(store, &yard, &error), 1) << error;
    // Another shape under the same name, so it is the name alone that makes the store refuse.
    Zone again = NewZone("Depot", kYard);
    EXPECT_EQ(AddZone(store, &again, &error), 0);
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    Zone bad = NewZone("Bad", R"({"type":"Polygon","coordinates":[[[0,0],[1,1],[1,0],[0,1]]]})");
    // This ring does not end where it began, and its sides from 0,0 to 1,1 and from 1,0 to 0,1
    // cross. It is refused when added, so no such shape reaches the checks on reports.
    EXPECT_EQ(AddZone(store, &bad, &error), 0);

    Reopen();
    std::vector<Zone> zones;
    ASSERT_EQ(ListZones(store, &zones, &error), 1) << error;
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].name, "Depot");
    EXPECT_EQ(zones[0].id, depot.id);
    EXPECT_EQ(zones[0].shape.circle, 1);
    // The shape has been worked out again from the stored geometry text after the reopening, since
    // nothing of the first store's memory is left.
    EXPECT_EQ(zones[0].shape.radiusM, 200);
    EXPECT_EQ(zones[0].everyLogin, 0);
    EXPECT_EQ(zones[0].logins, (std::vector<std::string>{"alice", "o'brien"}));
    EXPECT_EQ(zones[0].speedLimitKn, 0);
    EXPECT_GT(zones[0].createdMs, 0);
    EXPECT_EQ(zones[1].name, yard.name);
    EXPECT_EQ(zones[1].everyLogin, 1);
    EXPECT_EQ(zones[1].speedLimitKn, 12.5);
    // The text lists five points, the last repeating the first; the parsed ring keeps the four
    // corners.
    EXPECT_EQ(zones[1].shape.ring.size(), 4u);
    EXPECT_EQ(zones[1].geometry, yard.geometry);

    int found = 0;
    // Deleting a name that is not there is no failure: the call returns 1 both times, and `found`
    // tells the two apart.
    ASSERT_EQ(DeleteZone(store, "Depot", &found, &error), 1) << error;
    EXPECT_EQ(found, 1);
    ASSERT_EQ(DeleteZone(store, "Depot", &found, &error), 1) << error;
    EXPECT_EQ(found, 0);
    ASSERT_EQ(ListZones(store, &zones, &error), 1) << error;
    EXPECT_EQ(zones.size(), 1u);
}

// Events come from changes, not from states: standing in a zone or staying too fast gives nothing
// new after the first report of it.
TEST_P(StoreContract, ReportsGiveTheirEventsInTheirOwnCommitWithThePositions) {
    HeardEvents heard;
    SetEventListener(store, RememberEvents, &heard);
    EventOptions options;
    // The limit for reports in general. Depot has none of its own (0), so an overspeed here can't
    // come from the zone.
    options.speedLimitKn = 30;
    SetEventOptions(store, options);
    Zone depot = NewZone("Depot", kDepot);
    ASSERT_EQ(AddZone(store, &depot, &error), 1) << error;

    // alice drives in, stands, drives out too fast; bob stays away. One
    // commit may hold several reports of one device.
    std::vector<Position> first = {MakePosition("alice", 1000, 48.147, 11.575, 5),
                                   MakePosition("bob", 1000, 48.2, 11.575, 5),
                                   MakePosition("alice", 2000, 48.138, 11.575, 5)};
    ASSERT_EQ(AppendPositions(store, &first, &error), 1) << error;
    std::vector<Position> second = {MakePosition("alice", 3000, 48.137, 11.575, 0),
                                    MakePosition("alice", 4000, 48.147, 11.575, 40),
                                    MakePosition("alice", 5000, 48.157, 11.575, 45)};
    ASSERT_EQ(AppendPositions(store, &second, &error), 1) << error;

    std::vector<Event> events = AllEvents(store);
    // Alice is outside at 1000 and inside at 2000, which is the enter; 3000 changes nothing. At
    // 4000 she is out again and at 40, over 30, which gives two events from one report. At 5000
    // she is still out and still too fast, so nothing is added. Bob never comes near.
    EXPECT_EQ(Described(events), "alice:enter@Depot@2000 alice:leave@Depot@4000 alice:overspeed@4000");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].zoneId, depot.id);
    // Her second report is the third of the batch, so an event must carry the id of the report
    // that caused it and not that of the batch's first or of the device's last.
    EXPECT_EQ(events[0].positionId, first[2].id);
    EXPECT_EQ(events[0].hasFix, 1);
    EXPECT_EQ(events[0].latitude, 48.138);
    EXPECT_EQ(events[2].positionId, second[1].id);
    EXPECT_EQ(events[2].speed, 40);
    // An overspeed against the general limit belongs to no zone, so its zone id is 0.
    EXPECT_EQ(events[2].zoneId, 0);
    EXPECT_LT(events[0].id, events[1].id);
    {
        // The listener heard the same events, ids and all, after each commit
        // (on PostgreSQL from its listening thread, a moment later).
        EXPECT_TRUE(Eventually([&] {
            std::lock_guard<std::mutex> hold(heard.lock);
            return heard.events.size() >= 3;
        }));
        // Taken again here because the lock inside the Eventually check is released at each look.
        std::lock_guard<std::mutex> hold(heard.lock);
        ASSERT_EQ(heard.events.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(heard.events[i].id, events[i].id);
            EXPECT_EQ(Described({heard.events[i]}), Described({events[i]}));
            EXPECT_EQ(heard.events[i].positionId, events[i].positionId);
        }
    }
    EXPECT_EQ(backend->Number("SELECT count(*) FROM events"), 3);

    // The device's state outlives the store: no second enter after a restart.
    Reopen();
    // The reopened store is given the options again; the test relies on the database for the
    // device's state, not for these.
    SetEventOptions(store, options);
    Append({MakePosition("alice", 6000, 48.137, 11.575, 1), MakePosition("alice", 7000, 48.1371, 11.575, 1)});
    events = AllEvents(store);
    // The last word of the text is the newest event. Alice was outside at 5000, so 6000 is an
    // enter; 7000 is still inside and adds none, which makes four events in total.
    EXPECT_EQ(Described(events).substr(Described(events).rfind(' ') + 1), "alice:enter@Depot@6000");
    EXPECT_EQ(events.size(), 4u);
}

TEST_P(StoreContract, AZoneChangedByAnotherStoreIsUsedFromItsNextCommit) {
    Append({MakePosition("alice", 1000, 48.2, 11.575)});  // the zones (none) read
    // A second store on the same database, as another process would have. The 0 asks for no
    // migration, since the first store has set up the tables.
    Store* other = OpenStore(backend->Location(), 0, &error);
    ASSERT_NE(other, nullptr) << error;
    Zone depot = NewZone("Depot", kDepot);
    ASSERT_EQ(AddZone(other, &depot, &error), 1) << error;
    // Goes through `store`, which read its zones before Depot existed. It has to notice the other
    // store's change by itself, or no enter would be given at 2000.
    Append({MakePosition("alice", 2000, 48.137, 11.575)});
    int found = 0;
    ASSERT_EQ(DeleteZone(other, "Depot", &found, &error), 1) << error;
    Zone yard = NewZone("Yard", kYard);
    ASSERT_EQ(AddZone(other, &yard, &error), 1) << error;
    CloseStore(other);
    // Depot is gone (forgotten, no leave); Yard is entered across 180.
    Append({MakePosition("alice", 3000, -16.5, -179.95), MakePosition("bob", 3000, -16.5, 179.95)});
    EXPECT_EQ(Described(AllEvents(store)), "alice:enter@Depot@2000 alice:enter@Yard@3000 bob:enter@Yard@3000");
}

// A device is told silent once more than silentAfterMs plus silenceSlackMs has passed since its
// last report. The event is dated without the slack, at the last report plus silentAfterMs.
TEST_P(StoreContract, SilenceIsOneEventAndTheNextReportIsBack) {
    EventOptions options;
    options.silentAfterMs = 1000;
    options.silenceSlackMs = 500;
    SetEventOptions(store, options);
    Append({MakePosition("alice", 500), MakePosition("bob", 4500)});
    std::vector<Event> silent;
    ASSERT_EQ(MarkSilent(store, 2000, &silent, &error), 1) << error;  // not more than 1000 and the slack yet
    EXPECT_TRUE(silent.empty());
    // Alice last reported at 500, so she is due once the time is past 2000. 3000 is, and her event
    // is dated 500 + 1000 = 1500.
    ASSERT_EQ(MarkSilent(store, 3000, &silent, &error), 1) << error;
    ASSERT_EQ(silent.size(), 1u);
    EXPECT_EQ(silent[0].login, "alice");
    EXPECT_EQ(silent[0].atMs, 1500);  // when the silence began
    EXPECT_GT(silent[0].id, 0);
    // The silence already told is remembered, so a later sweep must not give it again.
    ASSERT_EQ(MarkSilent(store, 4000, &silent, &error), 1) << error;
    EXPECT_TRUE(silent.empty());

    // Several stores sweeping at once still give each silence once.
    Store* other = OpenStore(backend->Location(), 0, &error);
    ASSERT_NE(other, nullptr) << error;
    SetEventOptions(other, options);
    // Bob last reported at 4500, so at 7000 he is the one device due. Either store may win him.
    // Each thread has its own vector and error text, and the results are read after the join.
    std::vector<Event> mine, theirs;
    std::string otherError;
    std::thread sweep([&] { EXPECT_EQ(MarkSilent(other, 7000, &theirs, &otherError), 1) << otherError; });
    EXPECT_EQ(MarkSilent(store, 7000, &mine, &error), 1) << error;
    sweep.join();
    CloseStore(other);
    EXPECT_EQ(mine.size() + theirs.size(), 1u);

    Append({MakePosition("alice", 8000)});
    ASSERT_EQ(MarkSilent(store, 8500, &silent, &error), 1) << error;
    EXPECT_TRUE(silent.empty());
    std::vector<Event> events = AllEvents(store);
    EXPECT_EQ(Described(events), "alice:silent@1500 bob:silent@5500 alice:back@8000");
    ASSERT_EQ(events.size(), 3u);
    // A silence has no report behind it and so no fix, while "back" comes from the report that
    // ended it.
    EXPECT_EQ(events[0].hasFix, 0);
    EXPECT_EQ(events[2].hasFix, 1);
}

// The positions are kept (0), so they alone must not be enough to call the device silent: deleting
// the account has to end the watch on it too.
TEST_P(StoreContract, ADeletedAccountIsNeverToldSilent) {
    ASSERT_EQ(AddAccount(store, MakeAccount("gone"), &error), 1) << error;
    Append({MakePosition("gone", 1000), MakePosition("kept", 1000)});
    ASSERT_EQ(DeleteAccount(store, "gone", 0, &error), 1) << error;
    std::vector<Event> silent;
    ASSERT_EQ(MarkSilent(store, 1000000, &silent, &error), 1) << error;
    // "kept" has no account at all and is still told, so the watch starts with a report. No
    // options were set, and 91000 is its report at 1000 plus a default of 90000.
    EXPECT_EQ(Described(silent), "kept:silent@91000");
}

TEST_P(StoreContract, EventsAreReadByTimeLoginAndKindInPages) {
    Zone depot = NewZone("Depot", kDepot);
    ASSERT_EQ(AddZone(store, &depot, &error), 1) << error;
    // Ten devices in and out of the depot, all at the same milliseconds.
    for (int round = 0; round < 4; ++round) {
        std::vector<Position> batch;
        for (int d = 0; d < 10; ++d) {
            // Even rounds are at the centre of Depot and odd ones far north of it, so each device
            // enters, leaves, enters and leaves: ten devices with four events each make the 40
            // expected below.
            batch.push_back(MakePosition("d" + std::to_string(d), 1000 * (round + 1), round % 2 ? 48.2 : 48.137, 11.575));
        }
        ASSERT_EQ(AppendPositions(store, &batch, &error), 1) << error;
    }
    EventQuery query;
    query.limit = 3;  // pages split the equal times
    std::vector<Event> all = AllEvents(store, query);
    ASSERT_EQ(all.size(), 40u);
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_TRUE(all[i - 1].atMs < all[i].atMs || (all[i - 1].atMs == all[i].atMs && all[i - 1].id < all[i].id));
    }
    query.login = "d3";
    EXPECT_EQ(Described(AllEvents(store, query)), "d3:enter@Depot@1000 d3:leave@Depot@2000 d3:enter@Depot@3000 d3:leave@Depot@4000");
    query.kind = "leave";
    // Takes out the leave at 2000 by a millisecond, while the end of 4001 still lets in the one at
    // 4000.
    query.fromMs = 2001;
    query.toMs = 4001;
    EXPECT_EQ(Described(AllEvents(store, query)), "d3:leave@Depot@4000");
    query.login = "";
    query.toMs = 4000;  // the end is not included
    EXPECT_EQ(AllEvents(store, query).size(), 0u);
    // A login with a NUL in it matches nothing and is no error. The toMs of 0 is turned by
    // AllEvents into no end at all, so the time range is not what leaves this empty.
    query.login = std::string("bad\0", 4);
    query.toMs = 0;
    EXPECT_EQ(AllEvents(store, query).size(), 0u);
}

// ---- Webhooks and their outbox ----

// An event as the events layer stores it, behind the store's back; its id.
int64_t InsertEvent(ContractBackend* backend, const std::string& login, const std::string& kind, int64_t atMs) {
    // The text goes into the SQL as it is, so login and kind must hold no quote. RETURNING makes
    // the insert answer like a query, which is how Number gets the id. No store function runs, so
    // the tests count on the outbox being filled by a plain INSERT.
    return backend->Number(
        "INSERT INTO events (login, kind, zone_id, zone_name, at_ms, latitude, longitude, speed)"
        " VALUES ('" +
        login + "', '" + kind + "', 7, 'Depot', " + std::to_string(atMs) + ", 48.1173, -11.5167, 12.5) RETURNING id");
}

HookStatus StatusOf(Store* store, int64_t id) {
    std::vector<HookStatus> hooks;
    std::string error;
    EXPECT_EQ(ListHooks(store, &hooks, &error), 1) << error;
    for (const HookStatus& status : hooks)
        if (status.hook.id == id) return status;
    // Fails the test but goes on with an empty status, so the caller's comparisons fail with a
    // message instead of crashing.
    ADD_FAILURE() << "no hook " << id;
    return HookStatus();
}

std::vector<int64_t> EventIdsOf(const std::vector<HookDelivery>& deliveries) {
    std::vector<int64_t> ids;
    for (const HookDelivery& d : deliveries) ids.push_back(d.eventId);
    // Sorted so that tests compare which events were taken without depending on the order within
    // one take.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// An event is queued once for each hook that wants its kind, at the time it is inserted. A hook
// with empty `kinds` wants every kind.
TEST_P(StoreContract, EachNewEventWaitsInTheOutboxOfEveryHookOfItsKindUntilTheHookGoes) {
    Hook zones;
    zones.url = "https://example.org/zones?a=1&b='2'";
    zones.kinds = "enter,leave";
    zones.sealedSecret = "00ff";
    zones.createdMs = 1000;
    Hook all;
    all.url = "http://127.0.0.1:9/all";
    all.createdMs = 2000;
    ASSERT_EQ(AddHook(store, &zones, &error), 1) << error;
    ASSERT_EQ(AddHook(store, &all, &error), 1) << error;
    EXPECT_GT(all.id, zones.id);
    for (const char* kind : {"enter", "silent", "leave", "overspeed", "back"})
        InsertEvent(backend.get(), "alice", kind, 5000);

    std::vector<HookStatus> hooks;
    ASSERT_EQ(ListHooks(store, &hooks, &error), 1) << error;
    ASSERT_EQ(hooks.size(), 2u);
    EXPECT_EQ(hooks[0].hook.url, zones.url);
    EXPECT_EQ(hooks[0].hook.kinds, "enter,leave");
    EXPECT_EQ(hooks[0].hook.sealedSecret, "00ff");
    EXPECT_EQ(hooks[0].hook.createdMs, 1000);
    // Of the five events just enter and leave match this hook, while the other one, without a
    // filter, has all five waiting.
    EXPECT_EQ(hooks[0].backlog, 2);
    EXPECT_EQ(hooks[1].hook.kinds, "");
    EXPECT_EQ(hooks[1].hook.sealedSecret, "");
    EXPECT_EQ(hooks[1].backlog, 5);
    // 0 stands for never: neither a success nor an error has been recorded for this hook yet.
    EXPECT_EQ(hooks[1].lastSuccessMs, 0);
    EXPECT_EQ(hooks[1].lastErrorMs, 0);

    int found = -1;
    // Deleting a hook must take its waiting rows along, or they would stay in the outbox with
    // nobody to send them to.
    ASSERT_EQ(DeleteHook(store, all.id, &found, &error), 1) << error;
    EXPECT_EQ(found, 1);
    EXPECT_EQ(backend->Number("SELECT count(*) FROM hook_outbox WHERE hook_id = " + std::to_string(all.id)), 0);
    ASSERT_EQ(DeleteHook(store, all.id, &found, &error), 1) << error;
    EXPECT_EQ(found, 0);
    // Events after a hook is gone wait for none.
    InsertEvent(backend.get(), "alice", "enter", 6000);
    EXPECT_EQ(StatusOf(store, zones.id).backlog, 3);
}

// Within one device, an event is held back until the earlier one has left the outbox, so a
// receiver gets them in order. Different devices don't wait for each other.
TEST_P(StoreContract, DeliveriesAreTakenOldestFirstPerDeviceLeasedAndFinished) {
    Hook hook;
    hook.url = "http://127.0.0.1:9/";
    ASSERT_EQ(AddHook(store, &hook, &error), 1) << error;
    const int64_t alice1 = InsertEvent(backend.get(), "alice", "enter", 100);
    const int64_t bob1 = InsertEvent(backend.get(), "bob", "leave", 200);
    const int64_t alice2 = InsertEvent(backend.get(), "alice", "leave", 300);

    std::vector<HookDelivery> due;
    // The numbers are the time now, the end of the lease and the most rows to take. A row taken
    // here is not offered again before 61000 unless it is finished first.
    ASSERT_EQ(TakeHookDeliveries(store, 1000, 61000, 10, &due, &error), 1) << error;
    // alice's second event waits behind her first.
    ASSERT_EQ(EventIdsOf(due), (std::vector<int64_t>{alice1, bob1}));
    // A reference into `due`, so it is good only until the next take refills that vector. The two
    // rows may come in either order.
    const HookDelivery& first = due[0].eventId == alice1 ? due[0] : due[1];
    EXPECT_EQ(first.hookId, hook.id);
    EXPECT_EQ(first.url, hook.url);
    EXPECT_EQ(first.attempts, 0);
    EXPECT_EQ(first.event.id, alice1);
    EXPECT_EQ(first.event.login, "alice");
    EXPECT_EQ(first.event.kind, "enter");
    EXPECT_EQ(first.event.atMs, 100);
    EXPECT_EQ(first.event.zoneName, "Depot");
    EXPECT_EQ(first.event.hasFix, 1);
    EXPECT_DOUBLE_EQ(first.event.latitude, 48.1173);
    EXPECT_DOUBLE_EQ(first.event.speed, 12.5);
    // Leased: taken by nobody else until the lease ends.
    ASSERT_EQ(TakeHookDeliveries(store, 1000, 61000, 10, &due, &error), 1) << error;
    EXPECT_TRUE(due.empty());

    HookOutcome retry;
    retry.hookId = hook.id;
    retry.eventId = alice1;
    // A retry ends the lease early but keeps the row: it is due again at 5000, with the number of
    // attempts the caller gives, and the backlog stays at 3.
    retry.result = kHookRetry;
    retry.attempts = 1;
    retry.nextAttemptMs = 5000;
    retry.error = "HTTP status 500";
    retry.atMs = 1500;
    ASSERT_EQ(FinishHookDelivery(store, retry, &error), 1) << error;
    HookStatus status = StatusOf(store, hook.id);
    EXPECT_EQ(status.lastError, "HTTP status 500");
    EXPECT_EQ(status.lastErrorMs, 1500);
    EXPECT_EQ(status.backlog, 3);
    // Not due before its next attempt, and alice's later event still waits.
    ASSERT_EQ(TakeHookDeliveries(store, 4999, 65000, 10, &due, &error), 1) << error;
    EXPECT_TRUE(due.empty());
    ASSERT_EQ(TakeHookDeliveries(store, 5000, 65000, 10, &due, &error), 1) << error;
    ASSERT_EQ(EventIdsOf(due), (std::vector<int64_t>{alice1}));
    EXPECT_EQ(due[0].attempts, 1);

    HookOutcome delivered = retry;
    delivered.result = kHookDelivered;
    delivered.atMs = 5100;
    ASSERT_EQ(FinishHookDelivery(store, delivered, &error), 1) << error;
    // Delivery removed alice's first event, so her second is free at once. Bob's is still leased,
    // which leaves a backlog of 2.
    ASSERT_EQ(TakeHookDeliveries(store, 5100, 65100, 10, &due, &error), 1) << error;
    ASSERT_EQ(EventIdsOf(due), (std::vector<int64_t>{alice2}));
    status = StatusOf(store, hook.id);
    EXPECT_EQ(status.lastSuccessMs, 5100);
    EXPECT_EQ(status.backlog, 2);

    // A release (a stop) gives the row back at once, its attempts as they were.
    HookOutcome released;
    released.hookId = hook.id;
    released.eventId = alice2;
    released.result = kHookReleased;
    released.nextAttemptMs = 5200;
    ASSERT_EQ(FinishHookDelivery(store, released, &error), 1) << error;
    // The lease ran to 65100, so getting the row back at 5200 shows that the release ended it.
    ASSERT_EQ(TakeHookDeliveries(store, 5200, 65200, 10, &due, &error), 1) << error;
    ASSERT_EQ(EventIdsOf(due), (std::vector<int64_t>{alice2}));
    EXPECT_EQ(due[0].attempts, 0);
    EXPECT_EQ(StatusOf(store, hook.id).lastSuccessMs, 5100);

    // Dropped (too old): out of the outbox, and the reason kept as the last error.
    HookOutcome dropped = released;
    dropped.eventId = bob1;
    dropped.result = kHookDropped;
    dropped.attempts = 40;
    dropped.error = "could not connect";
    dropped.atMs = 6000;
    // Bob's row is still leased from the first take and is finished by hook and event id. Once it
    // is gone, alice's second event is the one left in the backlog.
    ASSERT_EQ(FinishHookDelivery(store, dropped, &error), 1) << error;
    status = StatusOf(store, hook.id);
    EXPECT_EQ(status.backlog, 1);
    EXPECT_EQ(status.lastError, "could not connect");
    EXPECT_EQ(status.lastErrorMs, 6000);
}

// Taking a row and leasing it must be one step across connections. Each device has a single event,
// so the order within a device holds nothing back and all 60 are free from the start.
TEST_P(StoreContract, TwoTakersAtOnceNeverTakeTheSameDelivery) {
    Hook hook;
    hook.url = "http://127.0.0.1:9/";
    ASSERT_EQ(AddHook(store, &hook, &error), 1) << error;
    const int kDevices = 60;
    for (int i = 0; i < kDevices; ++i) InsertEvent(backend.get(), "device" + std::to_string(i), "enter", 100);
    Store* other = OpenStore(backend->Location(), 0, &error);
    ASSERT_NE(other, nullptr) << error;
    // One vector for each thread, so no lock is needed; they are put together after both joins.
    std::vector<int64_t> taken[2];
    auto take = [&](Store* s, std::vector<int64_t>* ids) {
        std::string why;
        // Twenty rounds of five are 100 rows, so either taker could empty the outbox alone,
        // whatever share the other gets. The time stays at 1000 and the leases end at 61000, so no
        // row comes free again.
        for (int round = 0; round < 20; ++round) {
            std::vector<HookDelivery> due;
            EXPECT_EQ(TakeHookDeliveries(s, 1000, 61000, 5, &due, &why), 1) << why;
            for (const HookDelivery& d : due) ids->push_back(d.eventId);
        }
    };
    std::thread a(take, store, &taken[0]);
    std::thread b(take, other, &taken[1]);
    a.join();
    b.join();
    CloseStore(other);
    std::vector<int64_t> all = taken[0];
    all.insert(all.end(), taken[1].begin(), taken[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kDevices));
    // std::unique finds repeats only next to each other, hence the sort. With 60 ids and no
    // repeats, each delivery was taken exactly once.
    EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
}

}  // namespace
