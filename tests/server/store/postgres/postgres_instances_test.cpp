// Several instances on one database: what one commits, every instance's
// listener is told exactly once; a lost connection or a restarted server is
// survived.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "server/store/group_commit.h"
#include "tests/server/store/postgres/postgres_test_helpers.h"

namespace {

// Collects what a store's listener is told.
struct Heard {
    // Guards both containers, since a listener can be called while the test thread is polling Told
    // or Count.
    std::mutex lock;
    std::vector<Position> positions;
    std::map<int64_t, int> times;  // id -> how often told

    // Static so that it can be passed as a plain function pointer; the Heard registered with the
    // store comes back as context.
    static void Listen(void* context, const std::vector<Position>& committed) {
        Heard* heard = static_cast<Heard*>(context);
        std::lock_guard<std::mutex> hold(heard->lock);
        for (const Position& p : committed) {
            heard->positions.push_back(p);
            // A new id starts at 0, so the first telling makes it 1 and a repeat makes it 2, which
            // the checks for exactly 1 catch.
            ++heard->times[p.id];
        }
    }
    // Looks the id up with find, because operator[] would add an entry of 0 for an id that was
    // merely asked about, and a later walk over times would trip on it.
    int Told(int64_t id) {
        std::lock_guard<std::mutex> hold(lock);
        auto found = times.find(id);
        return found == times.end() ? 0 : found->second;
    }
    // Returns a copy, usable after the lock is released. An id never told gives a default
    // Position, which then fails the field comparisons.
    Position Get(int64_t id) {
        std::lock_guard<std::mutex> hold(lock);
        for (const Position& p : positions)
            if (p.id == id) return p;
        return Position();
    }
    // Counts tellings, not distinct ids, so a position told twice or one nobody expected makes the
    // total too large.
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return positions.size();
    }
};

// Two stores opened on the same database act as two server instances within one process. Index i
// of stores and of heard belong together.
class PostgresInstances : public PostgresTest {
  protected:
    void SetUp() override {
        PostgresTest::SetUp();
        for (int i = 0; i < 2; ++i) {
            std::string error;
            stores[i] = OpenPostgres(url, 0, &error);
            ASSERT_NE(stores[i], nullptr) << error;
            SetPositionListener(stores[i], Heard::Listen, &heard[i]);
        }
    }
    // Runs before the fixture's members are destroyed, so the stores are closed while the Heard
    // objects their listeners point to still exist.
    void TearDown() override {
        for (Store* store : stores) CloseStore(store);
    }
    // Appends one marker from `from` and waits until both listeners have it:
    // notifications arrive in commit order, so everything committed before
    // has arrived too.
    void Settle(int from) {
        // AppendPositions writes the new id back into the vector. Waiting for that id rather than
        // for the login keeps a second marker from being mistaken for an earlier one. Each call
        // adds one row and one telling per listener, which the totals in the tests must allow for.
        std::vector<Position> marker = {MakePosition("marker", 1)};
        std::string error;
        ASSERT_EQ(AppendPositions(stores[from], &marker, &error), 1) << error;
        for (Heard& h : heard) ASSERT_TRUE(Eventually([&] { return h.Told(marker[0].id) > 0; }));
    }
    Store* stores[2] = {nullptr, nullptr};
    Heard heard[2];
};

TEST_F(PostgresInstances, EveryCommittedPositionIsToldOnceToEveryInstance) {
    // Both instances commit from several threads; texts that do not fit a
    // notification (a login far over the usual length) are read back whole.
    const std::string longLogin(7500, 'x');
    // Filled from six threads under idsLock; read without it only after they are joined.
    std::vector<int64_t> ids;
    std::mutex idsLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                std::vector<Position> batch;
                // Batches cycle through one, two and three positions. Ten rounds give
                // 1+2+3+1+2+3+1+2+3+1 = 19 per thread, and the long login of round 5 makes 20, so
                // 120 positions are expected in total.
                for (int i = 0; i <= round % 3; ++i) {
                    // The tab in the login, and fractions such as 1/3 or a float 0.1 widened to
                    // double, would expose a notification format that splits on tabs or rounds
                    // numbers. The times do not collide between ordinary positions: thread 2,
                    // round 5, i = 2 gives 2052.
                    batch.push_back(MakePosition("dev\t" + std::to_string(t), t * 1000 + round * 10 + i, 1.0 / (i + 3),
                                                 -2.5 * t, static_cast<double>(0.1f), "::1"));
                }
                // Round 5 already has three ordinary positions, so this batch mixes texts that fit
                // a notification with one that does not.
                if (round == 5) batch.push_back(MakePosition(longLogin, 42, 1, 2, 3, "192.0.2.200"));
                std::string error;
                EXPECT_EQ(AppendPositions(stores[t % 2], &batch, &error), 1) << error;
                // Held only while the ids are collected, so the appends themselves still run
                // concurrently.
                std::lock_guard<std::mutex> hold(idsLock);
                for (const Position& p : batch) ids.push_back(p.id);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // The writers are joined and their appends have returned, so both markers commit after
    // everything they stored.
    Settle(0);
    Settle(1);
    PostgresSession db(url);
    ASSERT_EQ(db.Number("SELECT count(*) FROM positions WHERE login <> 'marker'"), static_cast<long long>(ids.size()));
    for (int i = 0; i < 2; ++i) {
        for (int64_t id : ids) ASSERT_EQ(heard[i].Told(id), 1) << "instance " << i << ", id " << id;
        EXPECT_EQ(heard[i].Count(), ids.size() + 2);  // and the two markers, nothing else
    }
    // What was told is what was stored, to the last bit.
    std::vector<Position> stored;
    std::string error;
    // An empty login selects every login, and the range and limit exceed what was stored: the
    // latest time is 5090, from thread 5 in round 9. Reading through one store also covers the
    // rows the other committed.
    ASSERT_EQ(ReadPositions(stores[1], RangeOf("", 0, 100000, 100000), &stored, &error), 1) << error;
    int longOnes = 0;
    for (const Position& want : stored) {
        for (Heard& h : heard) {
            Position got = h.Get(want.id);
            EXPECT_EQ(got.login, want.login);
            EXPECT_EQ(got.receivedMs, want.receivedMs);
            EXPECT_EQ(got.latitude, want.latitude);
            EXPECT_EQ(got.longitude, want.longitude);
            EXPECT_EQ(got.speed, want.speed);
            EXPECT_EQ(got.address, want.address);
        }
        longOnes += want.login == longLogin;
    }
    // One from round 5 of each of the six threads.
    EXPECT_EQ(longOnes, 6);
}

TEST_F(PostgresInstances, GroupCommitsOfTwoInstancesAnswerEveryReportOnceAndLoseNone) {
    struct Answers {
        std::mutex lock;
        int stored = 0;
        int failed = 0;
        static void Done(void* context, int ok) {
            Answers* a = static_cast<Answers*>(context);
            std::lock_guard<std::mutex> hold(a->lock);
            // The conditional picks which counter to increment, so each call adds to exactly one.
            // A report answered twice would push the sum past the 400 submitted.
            ++(ok ? a->stored : a->failed);
        }
    } answers;
    const int kThreads = 8, kEach = 50;
    // One queue per store; threads are dealt out by t % 2, four to each.
    CommitQueue* queues[2] = {StartCommitQueue(stores[0]), StartCommitQueue(stores[1])};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                SubmitPosition(queues[t % 2], MakePosition("dev" + std::to_string(t), 1000 + i), Answers::Done,
                               &answers);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // Stopping a queue commits and answers what is still queued, so the counters are final
    // afterwards and can be read without the lock.
    for (CommitQueue* q : queues) StopCommitQueue(q);
    EXPECT_EQ(answers.stored, kThreads * kEach);
    EXPECT_EQ(answers.failed, 0);
    Settle(0);
    PostgresSession db(url);
    EXPECT_EQ(db.Number("SELECT count(*) FROM positions WHERE login <> 'marker'"), kThreads * kEach);
    for (Heard& h : heard) {
        EXPECT_EQ(h.Count(), static_cast<size_t>(kThreads * kEach + 1));
        // Taken only after Count, which locks the same mutex itself; std::mutex must not be locked
        // twice by one thread. For the same reason the loop reads times directly instead of
        // calling Told.
        std::lock_guard<std::mutex> hold(h.lock);
        for (const auto& told : h.times) EXPECT_EQ(told.second, 1) << "id " << told.first;
    }
}

TEST_F(PostgresInstances, AFailedCommitIsNeverTold) {
    // The explicit length 4 keeps the zero byte in the string. PostgreSQL text cannot hold one, so
    // the batch fails, and the valid position before it must fail with it.
    std::vector<Position> spoiled = {MakePosition("fine", 1), MakePosition(std::string("bad\0", 4), 2)};
    std::string error;
    EXPECT_EQ(AppendPositions(stores[0], &spoiled, &error), 0);
    // A wrongly sent notification would arrive before this marker, so the counts below can prove
    // that none was sent.
    Settle(0);
    for (Heard& h : heard) EXPECT_EQ(h.Count(), 1u);  // the marker alone
}

TEST_F(PostgresInstances, AccountsLocksAndSessionsAreShared) {
    std::string error;
    Account account;
    account.login = "alice";
    account.passwordHash = "h1";
    ASSERT_EQ(AddAccount(stores[0], account, &error), 1) << error;
    // The login was added through the other instance, so this second attempt is refused.
    EXPECT_EQ(AddAccount(stores[1], account, &error), 0);
    ASSERT_EQ(SetPasswordHash(stores[1], "alice", "h2", &error), 1) << error;
    Account got;
    int found = 0;
    ASSERT_EQ(GetAccount(stores[0], "alice", &got, &found, &error), 1) << error;
    EXPECT_EQ(got.passwordHash, "h2");

    // Failures recorded through both instances count together.
    int count = 0;
    // The times 100 to 103 lie well within a window of 1000, so no failure drops out and the
    // count, which includes the one just recorded, runs from 1 to 4.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(RecordLoginFailure(stores[i % 2], "alice", "192.0.2.5", 100 + i, 1000, &count, &error), 1) << error;
        EXPECT_EQ(count, i + 1);
    }
    ASSERT_EQ(LockLoginForAddress(stores[0], "alice", "192.0.2.5", 7777, &error), 1) << error;
    int64_t until = 0;
    ASSERT_EQ(LoginLockedUntil(stores[1], "alice", "192.0.2.5", &until, &error), 1) << error;
    EXPECT_EQ(until, 7777);

    ASSERT_EQ(AddSession(stores[1], "digest", "alice", 5000, &error), 1) << error;
    std::string login;
    ASSERT_EQ(GetSession(stores[0], "digest", 10, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 1);
    ASSERT_EQ(DeleteSession(stores[0], "digest", &error), 1) << error;
    // A missing session is not an error: the call still returns 1 and reports the absence through
    // found.
    ASSERT_EQ(GetSession(stores[1], "digest", 10, &login, &found, &error), 1) << error;
    EXPECT_EQ(found, 0);
}

// Ends every connection the instances hold, as an administrator or a
// failover would, and waits until they are gone.
void TerminateStoreConnections(const std::string& url) {
    PostgresSession db(url);
    // The LIKE pattern matches both the pooled connections and the listeners; excluding
    // pg_backend_pid() spares the session that runs this query.
    db.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
        " WHERE datname = current_database() AND pid <> pg_backend_pid()"
        " AND application_name LIKE 'vestrel-server%'");
    // pg_terminate_backend only signals a backend, which may stay listed for a moment. The wait
    // compares the exact name, leaving out listeners, because those reconnect on their own and
    // might never count as zero.
    EXPECT_TRUE(Eventually([&] {
        return db.Number(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                   " AND pid <> pg_backend_pid() AND application_name = 'vestrel-server'") == 0;
    }));
}

// The server's clock now, for WaitForListeners.
std::string ServerNow(const std::string& url) { return PostgresSession(url).Text("SELECT now()::text"); }

// Waits until `instances` listener connections opened after `since` are
// idle, that is, listening again.
void WaitForListeners(const std::string& url, int instances, const std::string& since) {
    PostgresSession db(url);
    // The start time rules out old connections that are still listed. It is compared with a time
    // from the server's own clock, so the test machine's clock does not matter.
    EXPECT_TRUE(Eventually([&] {
        return db.Number(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                   " AND application_name = 'vestrel-server listener' AND state = 'idle'"
                   " AND backend_start > '" +
                   since + "'") == instances;
    }));
}

TEST_F(PostgresInstances, KilledConnectionsAreReplacedByTheNextCall) {
    std::string error;
    std::vector<Position> first = {MakePosition("alice", 1)};
    ASSERT_EQ(AppendPositions(stores[0], &first, &error), 1) << error;
    Settle(0);

    // Taken before the cut: a listener that reconnected before a later reading would seem too old
    // and never be counted.
    std::string since = ServerNow(url);
    TerminateStoreConnections(url);
    // The pooled connections were told they are closed; the next calls
    // open new ones instead of failing.
    int found = 0;
    Account account;
    // No account was added in this test, so only the success of the call is checked, not found.
    EXPECT_EQ(GetAccount(stores[0], "alice", &account, &found, &error), 1) << error;
    std::vector<Position> second = {MakePosition("alice", 2)};
    EXPECT_EQ(AppendPositions(stores[1], &second, &error), 1) << error;

    // Both listeners listen again and hear what comes after.
    WaitForListeners(url, 2, since);
    std::vector<Position> third = {MakePosition("alice", 3)};
    ASSERT_EQ(AppendPositions(stores[1], &third, &error), 1) << error;
    for (Heard& h : heard) EXPECT_TRUE(Eventually([&] { return h.Told(third[0].id) == 1; }));
}

TEST_F(PostgresInstances, WhatIsCommittedWhileAListenerReconnectsIsStillToldOnce) {
    // One instance keeps committing while the other instance's listening
    // connection (and its own) is cut.
    std::atomic<int> stop{0};
    // Only the writer touches this until it is joined, so it needs no lock.
    std::vector<int64_t> ids;
    std::thread writer([&] {
        for (int round = 0; !stop.load() && round < 100000; ++round) {
            std::vector<Position> batch = {MakePosition("a", round), MakePosition("b", round)};
            std::string error;
            // Ids are kept only for appends answered 1, the ones both listeners must be told.
            if (AppendPositions(stores[0], &batch, &error)) {
                for (const Position& p : batch) ids.push_back(p.id);
            }
        }
    });
    // Waits for 20 tellings so that the cut falls into running traffic. The checks up to the join
    // are EXPECTs, since returning early with a joinable thread would end the whole process.
    EXPECT_TRUE(Eventually([&] { return heard[1].Count() >= 20; }));
    std::string since = ServerNow(url);
    PostgresSession db(url);
    // The exact name hits the listening connections of both instances but not the pooled ones, so
    // the writer can go on committing while nobody listens.
    db.Exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
        " AND application_name = 'vestrel-server listener'");
    WaitForListeners(url, 2, since);
    size_t before = heard[1].Count();
    // Another 20 tellings show that commits made after the reconnect are heard too.
    EXPECT_TRUE(Eventually([&] { return heard[1].Count() >= before + 20; }));
    stop.store(1);
    writer.join();
    Settle(0);
    ASSERT_FALSE(ids.empty());
    for (Heard& h : heard) {
        for (int64_t id : ids) ASSERT_EQ(h.Told(id), 1) << "id " << id;
        // The extra one is the marker. Equality also rules out a position told both on catching up
        // and by its notification.
        EXPECT_EQ(h.Count(), ids.size() + 1);
    }
}

TEST_F(PostgresInstances, AServerRestartFailsTheCallsMeanwhileAndNotAfter) {
    const char* script = getenv("VESTREL_TEST_POSTGRES_SCRIPT");
    const char* dir = getenv("VESTREL_TEST_POSTGRES_DIR");
    ASSERT_TRUE(script && dir) << "run through postgres_test_server.sh run";
    std::string error;
    Account account;
    account.login = "alice";
    account.passwordHash = "h";
    ASSERT_EQ(AddAccount(stores[0], account, &error), 1) << error;

    // Read before the stop, so that only connections opened after the restart count as listening
    // again.
    std::string since = ServerNow(url);
    ASSERT_EQ(system((std::string(script) + " stop " + dir).c_str()), 0);
    std::vector<Position> lost = {MakePosition("alice", 1)};
    // Emptied so that the text checked below can only come from the failed append.
    error.clear();
    EXPECT_EQ(AppendPositions(stores[0], &lost, &error), 0);
    EXPECT_NE(error, "");
    int found = 0;
    EXPECT_EQ(GetAccount(stores[1], "alice", &account, &found, &error), 0);
    // The next call must succeed without a retry, so the script may return only once the server
    // accepts connections.
    ASSERT_EQ(system((std::string(script) + " start " + dir + " >/dev/null").c_str()), 0);

    EXPECT_EQ(GetAccount(stores[1], "alice", &account, &found, &error), 1) << error;
    EXPECT_EQ(found, 1);
    WaitForListeners(url, 2, since);
    std::vector<Position> after = {MakePosition("alice", 2)};
    ASSERT_EQ(AppendPositions(stores[0], &after, &error), 1) << error;
    for (Heard& h : heard) EXPECT_TRUE(Eventually([&] { return h.Told(after[0].id) == 1; }));
}

// The live page of every instance shows every instance's events, each once.
TEST_F(PostgresInstances, EveryCommittedEventIsToldOnceToEveryInstance) {
    struct HeardEvents {
        std::mutex lock;
        std::map<int64_t, int> times;
        static void Listen(void* context, const std::vector<Event>& committed) {
            HeardEvents* heard = static_cast<HeardEvents*>(context);
            std::lock_guard<std::mutex> hold(heard->lock);
            for (const Event& e : committed) ++heard->times[e.id];
        }
        // Hands out a copy, so callers can walk it while the listener goes on counting.
        std::map<int64_t, int> Times() {
            std::lock_guard<std::mutex> hold(lock);
            return times;
        }
    } events[2];
    for (int i = 0; i < 2; ++i) SetEventListener(stores[i], HeardEvents::Listen, &events[i]);
    std::string error;
    Zone depot;
    depot.name = "Depot";
    // GeoJSON puts longitude first, while MakePosition takes latitude first: the centre here is
    // the point 48.137, 11.575 used below.
    depot.geometry = R"({"type":"Point","coordinates":[11.575,48.137],"radius":200})";
    ASSERT_EQ(AddZone(stores[0], &depot, &error), 1) << error;
    EventOptions options;
    options.silentAfterMs = 1000;
    for (Store* store : stores) SetEventOptions(store, options);
    std::vector<Position> in = {MakePosition("alice", 1000, 48.137, 11.575), MakePosition("bob", 1000, 48.137, 11.575)};
    ASSERT_EQ(AppendPositions(stores[0], &in, &error), 1) << error;
    // Alice moves 0.063 degrees north, about 7 km, out of the zone. This goes through the other
    // instance, which must know that she was inside.
    std::vector<Position> out = {MakePosition("alice", 2000, 48.2, 11.575)};
    ASSERT_EQ(AppendPositions(stores[1], &out, &error), 1) << error;
    std::vector<Event> silent;
    // At 10000 alice was last heard 8000 ms ago and bob 9000 ms ago, both beyond the limit of
    // 1000, so two events are due.
    ASSERT_EQ(MarkSilent(stores[1], 10000, &silent, &error), 1) << error;
    ASSERT_EQ(silent.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        // Five are expected: alice and bob entering, alice leaving, and two silences. The wait
        // accepts more, so that the exact check after Settle can report a surplus.
        EXPECT_TRUE(Eventually([&] { return events[i].Times().size() >= 5; })) << "instance " << i;
    }
    Settle(0);
    for (int i = 0; i < 2; ++i) {
        std::map<int64_t, int> times = events[i].Times();
        EXPECT_EQ(times.size(), 5u) << "instance " << i;
        for (const auto& told : times) EXPECT_EQ(told.second, 1) << "event " << told.first << " on instance " << i;
        EXPECT_EQ(times.count(silent[1].id), 1u);
    }
    // The events array is local to this test, but the stores stay open until TearDown, so the
    // listeners must be removed before it goes out of scope.
    for (Store* store : stores) SetEventListener(store, nullptr, nullptr);
}

}  // namespace
