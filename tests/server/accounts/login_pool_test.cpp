// The login pool on a real SQLite file, one hash thread: the order in which
// a flood of wrong passwords from many address groups and the devices
// behind it are answered, the queue's bounds, and an unknown login that
// pays a hash when asked to.
#include "server/accounts/login_pool.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/server/protocol/server_fixture.h"

namespace {

const int64_t kNow = 1766000000000;

struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, LoginResult>> inOrder;
};

struct Tag {
    Answers* answers;
    std::string name;
};

void Done(void* context, LoginResult result, const Account&) {
    Tag* tag = static_cast<Tag*>(context);
    {
        std::lock_guard<std::mutex> lock(tag->answers->mutex);
        tag->answers->inOrder.emplace_back(tag->name, result);
    }
    tag->answers->changed.notify_all();
    delete tag;
}

void Submit(LoginPool* pool, Answers* answers, const std::string& name, const std::string& login,
            const std::string& password, const std::string& address, int equalTiming = 0) {
    LoginRequest* request = new LoginRequest;
    request->login = login;
    request->password = password;
    request->address = address;
    request->nowMs = kNow;
    request->equalTiming = equalTiming;
    SubmitLogin(pool, request, Done, new Tag{answers, name});
}

// Bounded: a hang fails the test instead of stopping it.
int WaitForAnswers(Answers* answers, size_t count) {
    std::unique_lock<std::mutex> lock(answers->mutex);
    return answers->changed.wait_for(lock, std::chrono::minutes(3),
                                     [&] { return answers->inOrder.size() >= count; });
}

// Where `name` was answered among all answers, and with what.
std::pair<int, LoginResult> Find(Answers* answers, const std::string& name) {
    std::lock_guard<std::mutex> lock(answers->mutex);
    for (size_t i = 0; i < answers->inOrder.size(); ++i) {
        if (answers->inOrder[i].first == name) return {static_cast<int>(i), answers->inOrder[i].second};
    }
    return {-1, kLoginNotChecked};
}

class LoginPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        StoreLocation location;
        location.sqlitePath = dir_ + "/pool.db";
        std::string error;
        store_ = OpenStore(location, 0, &error);
        ASSERT_NE(store_, nullptr) << error;
        ASSERT_TRUE(StartAccounts());
        ASSERT_TRUE(AddTestAccount(store_, "victim", "right"));
        ASSERT_TRUE(AddTestAccount(store_, "innocent", "right"));
        // A login whose hash takes far longer than the test's submissions:
        // while the one hash thread is on it, everything else queues.
        char slow[crypto_pwhash_STRBYTES];
        ASSERT_EQ(crypto_pwhash_argon2id_str(slow, "plug", 4, 40, 19u * 1024 * 1024), 0);
        Account plug;
        plug.login = "plug";
        plug.passwordHash = slow;
        ASSERT_TRUE(AddAccount(store_, plug, &error)) << error;
    }
    void TearDown() override {
        StopLoginPool(pool_);
        if (store_ != nullptr) CloseStore(store_);
        RemoveDir(dir_);
    }
    void Start(int queueLimit = 0, int groupLimit = 0) {
        LoginPoolOptions options;
        options.hashThreads = 1;
        options.queueLimit = queueLimit;
        options.groupLimit = groupLimit;
        pool_ = StartLoginPool(store_, options);
        ASSERT_NE(pool_, nullptr);
    }
    // The one hash thread busy with the plug. A wrong password each time
    // from another address: it pays the hash every time, and never locks.
    void Plug() {
        ++plugs_;
        Submit(pool_, &answers_, "plug", "plug", "wrong", "192.0.2." + std::to_string(plugs_));
        LoginPoolStats stats;
        for (int i = 0; i < 3000; ++i) {
            ReadLoginPoolStats(pool_, &stats);
            if (stats.hashing == 1) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FAIL() << "the plug was never taken";
    }
    std::string dir_;
    Store* store_ = nullptr;
    LoginPool* pool_ = nullptr;
    Answers answers_;
    int plugs_ = 0;
};

// A flood of wrong passwords, each from its own IPv4 address or IPv6 /64,
// at one login: a device whose login no one guesses, and the guessed
// login's own device, are answered before the flood, not behind it.
TEST_F(LoginPoolTest, AFloodFromManyGroupsHoldsBackNeitherAnotherLoginNorTheGuessedLoginsDevice) {
    Start();
    // The login is being guessed.
    Submit(pool_, &answers_, "first guess", "victim", "guess", "198.51.100.1");
    ASSERT_TRUE(WaitForAnswers(&answers_, 1));
    Plug();
    const int kFlood = 80;
    for (int i = 0; i < kFlood; ++i) {
        std::string address = i % 2 ? "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256)
                                    : "2001:db8:" + std::to_string(i) + "::1";
        Submit(pool_, &answers_, "flood", "victim", "guess" + std::to_string(i), address);
    }
    Submit(pool_, &answers_, "innocent", "innocent", "right", "203.0.113.7");
    Submit(pool_, &answers_, "device", "victim", "right", "203.0.113.8");
    ASSERT_TRUE(WaitForAnswers(&answers_, kFlood + 4));
    std::pair<int, LoginResult> innocent = Find(&answers_, "innocent");
    std::pair<int, LoginResult> device = Find(&answers_, "device");
    std::pair<int, LoginResult> plug = Find(&answers_, "plug");
    EXPECT_EQ(innocent.second, kLoginOk);
    EXPECT_EQ(device.second, kLoginOk);
    // After the first guess and the plug: first the innocent, then the
    // device (a few of the flood's may come between on a slow machine).
    EXPECT_LT(innocent.first, plug.first + 4);
    EXPECT_LT(device.first, plug.first + 6);
    EXPECT_LT(innocent.first, device.first);
}

// The queue is bounded in all, and in guesses per group (an IPv6 /64 is one
// group, and an IPv4 address is one whether written IPv4-mapped or not):
// what does not fit is answered 0 at once, and a newcomer from another group
// still gets in.
TEST_F(LoginPoolTest, WhatDoesNotFitIsRefusedWithZeroAndTheQueueStaysWithinItsBounds) {
    const int kQueueLimit = 12, kGroupLimit = 3;
    Start(kQueueLimit, kGroupLimit);
    // The per-group limit is for guesses: the login is being guessed.
    Submit(pool_, &answers_, "first guess", "victim", "guess", "198.51.100.1");
    ASSERT_TRUE(WaitForAnswers(&answers_, 1));
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        int queued;  // the most of them that can wait at once
    };
    const Case cases[] = {
        {"one /64", {"2001:db8:5:6::1", "2001:db8:5:6::2", "2001:db8:5:6:1::3", "2001:db8:5:6:ffff::4",
                     "2001:db8:5:6:a:b:c:d", "2001:db8:5:6::6"},
         kGroupLimit},
        {"one IPv4 address, plain and mapped",
         {"10.9.9.9", "::ffff:10.9.9.9", "10.9.9.9", "::ffff:10.9.9.9", "10.9.9.9", "::ffff:10.9.9.9"},
         kGroupLimit},
        {"many groups",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9",
          "10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.13", "10.0.0.14", "10.0.0.15", "10.0.0.16"},
         kQueueLimit},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its own login each time: a pair verified before needs no hash.
        const std::string newcomer = "newcomer" + std::to_string(n++);
        ASSERT_TRUE(AddTestAccount(store_, newcomer, "right"));
        {
            std::lock_guard<std::mutex> lock(answers_.mutex);
            answers_.inOrder.clear();
        }
        Plug();
        for (const std::string& address : c.addresses) Submit(pool_, &answers_, "guess", "victim", "guess", address);
        // The refused are answered while the plug is still being hashed.
        const size_t refused = c.addresses.size() - static_cast<size_t>(c.queued);
        ASSERT_TRUE(WaitForAnswers(&answers_, refused));
        LoginPoolStats stats;
        ReadLoginPoolStats(pool_, &stats);
        EXPECT_EQ(stats.hashing, 1);
        EXPECT_EQ(stats.queued, c.queued);
        EXPECT_LE(stats.peakQueued, kQueueLimit);
        {
            std::lock_guard<std::mutex> lock(answers_.mutex);
            for (size_t i = 0; i < refused; ++i) EXPECT_EQ(answers_.inOrder[i].second, kLoginStoreFailed) << i;
        }
        Submit(pool_, &answers_, "newcomer", newcomer, "right", "203.0.113.50");
        ASSERT_TRUE(WaitForAnswers(&answers_, c.addresses.size() + 2));
        EXPECT_EQ(Find(&answers_, "newcomer").second, kLoginOk);
        EXPECT_EQ(Find(&answers_, "plug").second, kLoginWrongPassword);
        std::lock_guard<std::mutex> lock(answers_.mutex);
        int wrong = 0;
        for (const auto& answer : answers_.inOrder) wrong += answer.first == "guess" && answer.second == kLoginWrongPassword;
        EXPECT_EQ(wrong, c.queued - (c.queued == kQueueLimit ? 1 : 0));
    }
}

// An unknown login asked with equal timing is answered only after a hash
// (so it waits behind the plug); without, it is answered at once.
TEST_F(LoginPoolTest, AnUnknownLoginPaysAHashOnlyWhenEqualTimingIsAsked) {
    Start();
    Plug();
    Submit(pool_, &answers_, "equal", "ghost", "pw", "203.0.113.1", 1);
    Submit(pool_, &answers_, "at once", "ghost", "pw", "203.0.113.2", 0);
    ASSERT_TRUE(WaitForAnswers(&answers_, 3));
    EXPECT_EQ(Find(&answers_, "at once").first, 0);
    EXPECT_EQ(Find(&answers_, "at once").second, kLoginUnknown);
    EXPECT_GT(Find(&answers_, "equal").first, Find(&answers_, "plug").first);
    EXPECT_EQ(Find(&answers_, "equal").second, kLoginUnknown);
}

}  // namespace
