// The delivery worker on a real SQLite store, against a receiver of the
// test's own on 127.0.0.1 that answers as each test scripts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/hooks/hook_secret.h"
#include "server/hooks/hook_worker.h"
#include "text/clock.h"

namespace {

// Runs the delivery worker against a scripted HTTP receiver, and checks the retry delay's
// arithmetic on its own. A worker test adds hooks through the store, inserts events with plain
// SQL, starts the worker, then polls the outbox or the receiver's requests until the expected
// state appears. The receiver's thread appends requests while the test reads them, so the list is
// guarded by a mutex. The worker is stopped before the fixture closes the store and removes its
// directory.
TEST(HookRetryDelay, DoublesFromTheFirstWaitToTheLongestShortenedByAtMostAQuarter) {
    HookWorkerOptions options;  // 1 s doubling to 10 min
    const struct {
        int attempts;
        int64_t ms;
    } rows[] = {{1, 1000}, {2, 2000}, {3, 4000}, {10, 512000}, {11, 600000}, {40, 600000}, {100000, 600000}};
    for (const auto& row : rows) {
        // With 0 as the last argument the wait is unshortened: attempt 10 gives 1000 * 2^9 =
        // 512000 ms, and attempt 11 would give 1024000 but is held at 600000. The row with 100000
        // attempts shows that the doubling must not overflow.
        EXPECT_EQ(HookRetryDelayMs(options, row.attempts, 0), row.ms) << row.attempts;
        // A value just under 1 asks for nearly the greatest shortening, so a 1000 ms wait must
        // land between 750 and 1000 ms.
        const int64_t shortest = HookRetryDelayMs(options, row.attempts, 0.9999);
        EXPECT_LE(shortest, row.ms);
        EXPECT_GE(shortest, row.ms * 3 / 4) << row.attempts;
    }
}

// One request as the receiver saw it.
struct Received {
    std::string head;
    std::string body;
};

// Answers every POST with `status`, one connection at a time.
struct Receiver {
    int fd = -1;
    // Stays 0 when bind or listen fails, which is how a test learns that the receiver is unusable.
    int port = 0;
    int status = 200;
    std::atomic<int> delayMs{0};  // before each answer
    std::atomic<int> stopping{0};
    std::mutex lock;
    std::vector<Received> seen;
    std::thread thread;

    Receiver() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 16) != 0) return;
        // The address was bound with port 0, which lets the kernel pick a free port; this call
        // reads back the one it chose.
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
        thread = std::thread([this] { Serve(); });
    }
    ~Receiver() {
        stopping = 1;
        // Wakes the thread blocked in accept. The descriptor is closed only after the join, so its
        // number cannot be reused while the thread still holds it. If the constructor returned
        // early there is no thread to join.
        shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        close(fd);
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return seen.size();
    }
    void Serve() {
        while (!stopping) {
            int client = accept(fd, nullptr, nullptr);
            if (client < 0) return;
            std::string data;
            char buffer[4096];
            size_t headEnd = std::string::npos, length = 0;
            // Reads until the header's end is known and the whole body is in: with headEnd at 100
            // and a length of 20 that is 124 bytes, 4 of them the blank line's separator.
            while (headEnd == std::string::npos || data.size() < headEnd + 4 + length) {
                ssize_t n = read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                data.append(buffer, static_cast<size_t>(n));
                if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
                    size_t at = data.find("Content-Length: ");
                    // The offset 16 is the length of "Content-Length: ". A match past headEnd
                    // belongs to the body and is ignored; without the header the length stays 0.
                    if (at != std::string::npos && at < headEnd) length = std::stoul(data.substr(at + 16));
                }
            }
            // A connection that ends before its headers do is not recorded. A recorded request is
            // listed before the delay and the answer, so Count() includes posts the worker is
            // still waiting on.
            if (headEnd != std::string::npos) {
                std::lock_guard<std::mutex> hold(lock);
                seen.push_back({data.substr(0, headEnd), data.substr(headEnd + 4)});
            }
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            std::string answer =
                "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ssize_t ignored = write(client, answer.data(), answer.size());
            (void)ignored;
            close(client);
        }
    }
};

// Returns the first column of the first row, or -1 when opening, preparing or stepping fails or
// there is no row. It uses a connection of its own, apart from the store's.
int64_t Query(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    int64_t value = -1;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
        // The worker may be writing to the same file, so a locked database is waited for up to 10
        // s instead of failing at once.
        sqlite3_busy_timeout(db, 10000);
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
            value = sqlite3_column_int64(s, 0);
        // Must come before the close, which refuses while a statement is open. It also ends an
        // INSERT with RETURNING that was stepped only to its first row, letting it commit.
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return value;
}

// Polls every 20 ms for about 30 s (1500 * 20 ms) plus the time the checks take, and returns as
// soon as one holds. The last check follows the last sleep.
template <typename Done>
bool Eventually(Done done) {
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

std::string UrlOf(const Receiver& receiver, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(receiver.port) + path;
}

struct WorkerTest : ::testing::Test {
    std::string dir;
    StoreLocation location;
    Store* store = nullptr;
    std::string error;
    Receiver receiver;
    HookWorkerOptions options;

    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        char pattern[] = "/tmp/vestrel-hook-worker-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        location.sqlitePath = dir + "/store.db";
        store = OpenStore(location, 0, &error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_NE(receiver.port, 0);
        options.store = location;
        options.keyPath = HookKeyPath(location, "");
        // Short waits let several retries happen within a test; the retry delay test uses the
        // default options instead.
        options.retryFirstMs = 20;
        options.retryMaxMs = 100;
        options.pollMs = 20;
    }
    void TearDown() override {
        CloseStore(store);
        std::filesystem::remove_all(dir);
    }
    Hook AddTo(const std::string& path, const std::string& sealed = "") {
        Hook hook;
        hook.url = UrlOf(receiver, path);
        hook.sealedSecret = sealed;
        EXPECT_EQ(AddHook(store, &hook, &error), 1) << error;
        return hook;
    }
    // Returns the new event's id, or -1 if the insert failed.
    int64_t Event(const std::string& login, int64_t atMs) {
        return Query(location.sqlitePath, "INSERT INTO events (login, kind, at_ms) VALUES ('" + login + "', 'enter', " +
                                              std::to_string(atMs) + ") RETURNING id");
    }
    int64_t Backlog() { return Query(location.sqlitePath, "SELECT count(*) FROM hook_outbox"); }
};

TEST_F(WorkerTest, AnEventRefusedUntilItsDayIsOverIsDroppedAndTheNextOfItsDeviceGoesOn) {
    receiver.status = 500;
    options.giveUpMs = 400;
    AddTo("/refusing");
    const int64_t first = Event("alice", WallClockMs());
    HookWorker* worker = StartHookWorker(options, &error);
    ASSERT_NE(worker, nullptr) << error;
    // The receiver is still answering 500, so an empty outbox can only mean that the event was
    // given up.
    ASSERT_TRUE(Eventually([&] { return Backlog() == 0; }));
    const size_t tries = receiver.Count();
    EXPECT_GE(tries, 2u);  // tried again before it was dropped
    std::vector<HookStatus> hooks;
    ASSERT_EQ(ListHooks(store, &hooks, &error), 1) << error;
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0].lastError, "HTTP status 500");
    EXPECT_EQ(hooks[0].lastSuccessMs, 0);

    receiver.status = 204;
    const int64_t second = Event("alice", WallClockMs());
    // Both conditions are needed: the receiver lists a request before answering it, so the count
    // can rise while the event's row is still waiting.
    ASSERT_TRUE(Eventually([&] { return Backlog() == 0 && receiver.Count() > tries; }));
    StopHookWorker(worker);
    std::lock_guard<std::mutex> hold(receiver.lock);
    EXPECT_NE(receiver.seen.front().head.find("X-Vestrel-Event-Id: " + std::to_string(first)), std::string::npos);
    EXPECT_NE(receiver.seen.back().head.find("X-Vestrel-Event-Id: " + std::to_string(second)), std::string::npos);
    EXPECT_EQ(receiver.seen.back().head.find("X-Vestrel-Signature"), std::string::npos);  // no secret
}

TEST_F(WorkerTest, ASecretThatCannotBeOpenedSendsNothingUnsigned) {
    HookKey stranger;
    // Makes a second key file, so what is sealed with it does not open under the key at
    // options.keyPath.
    ASSERT_EQ(LoadHookKey(dir + "/another-key", 1, &stranger, &error), 1) << error;
    AddTo("/signed", SealHookSecret(stranger, "s3cret"));
    HookKey key;
    ASSERT_EQ(LoadHookKey(options.keyPath, 1, &key, &error), 1) << error;
    AddTo("/good", SealHookSecret(key, "s3cret"));
    Event("alice", WallClockMs());
    HookWorker* worker = StartHookWorker(options, &error);
    ASSERT_NE(worker, nullptr) << error;
    ASSERT_TRUE(Eventually([&] { return receiver.Count() >= 1; }));
    std::vector<HookStatus> hooks;
    // The good hook's post may arrive before the other hook's error is written, so this waits for
    // the error too. The last call leaves its rows in hooks for the checks below.
    ASSERT_TRUE(Eventually([&] {
        std::string why;
        return ListHooks(store, &hooks, &why) && hooks.size() == 2 && hooks[0].lastErrorMs > 0;
    }));
    StopHookWorker(worker);
    EXPECT_NE(hooks[0].lastError.find("cannot be opened"), std::string::npos) << hooks[0].lastError;
    EXPECT_EQ(hooks[0].backlog, 1);  // kept for when the right key is back
    std::lock_guard<std::mutex> hold(receiver.lock);
    ASSERT_EQ(receiver.seen.size(), 1u);
    const Received& got = receiver.seen[0];
    EXPECT_NE(got.head.find("POST /good "), std::string::npos) << got.head;
    EXPECT_NE(got.head.find("Content-Type: application/json"), std::string::npos);
    // The signature is computed again from the body as received, so any change to its bytes on the
    // way would show.
    EXPECT_NE(got.head.find("X-Vestrel-Signature: " + HookSignature("s3cret", got.body)), std::string::npos)
        << got.head;
}

TEST_F(WorkerTest, ASlowReceiverHoldsUpOnlyItsOwnHooksEvents) {
    Receiver slow;
    ASSERT_NE(slow.port, 0);
    slow.delayMs = 3000;
    Hook slowHook;
    slowHook.url = UrlOf(slow, "/slow");
    ASSERT_EQ(AddHook(store, &slowHook, &error), 1) << error;
    AddTo("/quick");
    // Three devices: all three events are due at once for each hook.
    for (const char* login : {"alice", "bob", "carol"}) Event(login, WallClockMs());
    HookWorker* worker = StartHookWorker(options, &error);
    ASSERT_NE(worker, nullptr) << error;
    ASSERT_TRUE(Eventually([&] { return receiver.Count() == 3; }));
    // The slow one answers one post per 3 s: it has not had its third yet.
    EXPECT_LE(slow.Count(), 2u);
    StopHookWorker(worker);
}

}  // namespace
