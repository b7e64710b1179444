// Accounts on a real SQLite file: what is stored of a password, the lock
// rule per login and address across a restart, and the memory of verified
// pairs.
#include "server/accounts/accounts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/server/protocol/server_fixture.h"

namespace {

const int64_t kMinute = 60 * 1000;
const int64_t kStart = 1766000000000;  // some time in December 2025

class AccountsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        location_.sqlitePath = dir_ + "/accounts.db";
        Reopen();
        ASSERT_TRUE(StartAccounts());
    }
    void TearDown() override {
        if (store_ != nullptr) CloseStore(store_);
        RemoveDir(dir_);
    }
    void Reopen() {
        if (store_ != nullptr) CloseStore(store_);
        std::string error;
        store_ = OpenStore(location_, 0, &error);
        ASSERT_NE(store_, nullptr) << error;
    }
    std::string FileBytes() {
        std::string all;
        for (const char* suffix : {"", "-wal", "-journal"}) {
            std::ifstream in(location_.sqlitePath + suffix, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            all += bytes.str();
        }
        return all;
    }
    std::string dir_;
    StoreLocation location_;
    Store* store_ = nullptr;
};

TEST_F(AccountsTest, OnlyAnArgon2idHashOfThePasswordIsStored) {
    const std::string password = "Unmistakable-Pass-7731";
    ASSERT_TRUE(AddTestAccount(store_, "alice", password));
    EXPECT_EQ(CheckLogin(store_, "alice", password, "10.0.0.1", kStart), kLoginOk);
    EXPECT_EQ(CheckLogin(store_, "alice", "Unmistakable-Pass-7732", "10.0.0.1", kStart), kLoginWrongPassword);

    Account account;
    int found = 0;
    ASSERT_TRUE(GetAccount(store_, "alice", &account, &found, nullptr));
    ASSERT_TRUE(found);
    // Argon2id with at least 19 MiB and 2 passes.
    EXPECT_EQ(account.passwordHash.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << account.passwordHash;
    std::string bytes = FileBytes();
    EXPECT_NE(bytes.find(account.passwordHash), std::string::npos);
    EXPECT_EQ(bytes.find(password), std::string::npos);
    EXPECT_EQ(bytes.find("Unmistakable"), std::string::npos);
    Reopen();
    EXPECT_EQ(FileBytes().find("Unmistakable"), std::string::npos);
}

TEST_F(AccountsTest, UnknownAndAdministratorLockedLoginsAreToldApart) {
    ASSERT_TRUE(AddTestAccount(store_, "frozen", "pw", 1));
    EXPECT_EQ(CheckLogin(store_, "nobody", "pw", "10.0.0.1", kStart), kLoginUnknown);
    EXPECT_EQ(CheckLogin(store_, "frozen", "pw", "10.0.0.1", kStart), kLoginLocked);
    ASSERT_TRUE(SetAccountLocked(store_, "frozen", 0, nullptr));
    EXPECT_EQ(CheckLogin(store_, "frozen", "pw", "10.0.0.1", kStart), kLoginOk);
    ASSERT_TRUE(SetAccountLocked(store_, "frozen", 1, nullptr));
    // Locking wins over the memory of the verified pair.
    EXPECT_EQ(CheckLogin(store_, "frozen", "pw", "10.0.0.1", kStart), kLoginLocked);
}

TEST_F(AccountsTest, FiveWrongPasswordsFromOneAddressLockOnlyThatAddressAndARestartKeepsIt) {
    ASSERT_TRUE(AddTestAccount(store_, "owner", "right"));
    const std::string stranger = "203.0.113.9";
    const std::string device = "198.51.100.4";
    for (int i = 0; i < kFailuresBeforeLock; ++i) {
        EXPECT_EQ(CheckLogin(store_, "owner", "guess" + std::to_string(i), stranger, kStart + i * kMinute),
                  kLoginWrongPassword)
            << i;
    }
    const int64_t later = kStart + 5 * kMinute;
    EXPECT_EQ(CheckLogin(store_, "owner", "right", stranger, later), kLoginLocked);
    EXPECT_EQ(CheckLogin(store_, "owner", "right", device, later), kLoginOk);

    Reopen();
    EXPECT_EQ(CheckLogin(store_, "owner", "right", stranger, later + kMinute), kLoginLocked);
    EXPECT_EQ(CheckLogin(store_, "owner", "right", device, later + kMinute), kLoginOk);
    // The lock ends 15 minutes after the fifth wrong password.
    const int64_t fifth = kStart + (kFailuresBeforeLock - 1) * kMinute;
    EXPECT_EQ(CheckLogin(store_, "owner", "right", stranger, fifth + kAddressLockMs - 1), kLoginLocked);
    EXPECT_EQ(CheckLogin(store_, "owner", "right", stranger, fifth + kAddressLockMs + 1), kLoginOk);
}

TEST_F(AccountsTest, WrongPasswordsSpreadBeyondTheWindowNeverLock) {
    ASSERT_TRUE(AddTestAccount(store_, "owner", "right"));
    const std::string address = "203.0.113.9";
    // Four in the window, a fifth just after the first has left it.
    for (int i = 0; i < kFailuresBeforeLock - 1; ++i) {
        EXPECT_EQ(CheckLogin(store_, "owner", "x", address, kStart + i), kLoginWrongPassword);
    }
    const int64_t end = kStart + kFailureWindowMs;
    EXPECT_EQ(CheckLogin(store_, "owner", "x", address, end), kLoginWrongPassword);
    EXPECT_EQ(CheckLogin(store_, "owner", "right", address, end), kLoginOk);
    // Another at the same moment makes five inside the window: locked.
    EXPECT_EQ(CheckLogin(store_, "owner", "x", address, end), kLoginWrongPassword);
    EXPECT_EQ(CheckLogin(store_, "owner", "right", address, end), kLoginLocked);
}

TEST_F(AccountsTest, AVerifiedPairIsRememberedUntilThePasswordChanges) {
    ASSERT_TRUE(AddTestAccount(store_, "alice", "old"));
    LoginResult result = kLoginStoreFailed;
    // Not verified yet: only the hash can tell.
    EXPECT_EQ(CheckLoginWithoutHash(store_, "alice", "old", "10.0.0.1", kStart, &result), 0);
    EXPECT_EQ(CheckLogin(store_, "alice", "old", "10.0.0.1", kStart), kLoginOk);
    EXPECT_EQ(CheckLoginWithoutHash(store_, "alice", "old", "10.0.0.2", kStart, &result), 1);
    EXPECT_EQ(result, kLoginOk);
    // A wrong password is never taken from memory.
    EXPECT_EQ(CheckLoginWithoutHash(store_, "alice", "olD", "10.0.0.1", kStart, &result), 0);

    std::string hash;
    ASSERT_TRUE(HashPassword("new", &hash));
    ASSERT_TRUE(SetPasswordHash(store_, "alice", hash, nullptr));
    EXPECT_EQ(CheckLoginWithoutHash(store_, "alice", "old", "10.0.0.1", kStart, &result), 0);
    EXPECT_EQ(CheckLogin(store_, "alice", "old", "10.0.0.1", kStart), kLoginWrongPassword);
    EXPECT_EQ(CheckLogin(store_, "alice", "new", "10.0.0.1", kStart), kLoginOk);
    // Unknown and locked logins are settled without a hash.
    EXPECT_EQ(CheckLoginWithoutHash(store_, "nobody", "x", "10.0.0.1", kStart, &result), 1);
    EXPECT_EQ(result, kLoginUnknown);
}

// Stored hashes of other forms and parameters than HashPassword's (made by
// earlier settings, or another tool on libsodium) verify alike, one after
// another on one thread whose kept memory grows and shrinks between them;
// a damaged hash never lets the right password in.
TEST_F(AccountsTest, HashesOfOtherParametersAndFormsVerifyAndDamagedOnesNeverPass) {
    const std::string password = "pw-of-many-forms";
    char small[crypto_pwhash_STRBYTES], argon2i[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_argon2id_str(small, password.data(), password.size(), 3, 8u * 1024 * 1024), 0);
    ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, password.data(), password.size(), 3, 8u * 1024 * 1024), 0);
    std::string ours;
    ASSERT_TRUE(HashPassword(password, &ours));
    std::string flipped = ours;
    flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
    std::string twoLanes = ours;
    twoLanes.replace(twoLanes.find(",p=1$"), 5, ",p=2$");
    std::string signedMemory = ours;
    signedMemory.replace(signedMemory.find("m="), 2, "m=+");
    struct Case {
        const char* name;
        std::string hash;
        LoginResult right;
    };
    const Case cases[] = {
        {"argon2id, 8 MiB, 3 passes", small, kLoginOk},
        {"HashPassword's own", ours, kLoginOk},
        {"argon2i", argon2i, kLoginOk},
        {"argon2id again after the larger one", small, kLoginOk},
        {"last character of the digest changed", flipped, kLoginWrongPassword},
        {"two lanes claimed", twoLanes, kLoginWrongPassword},
        {"a sign in a number", signedMemory, kLoginWrongPassword},
        {"not a hash", "$argon2id$v=19$m=19456,t=2,p=1$", kLoginWrongPassword},
    };
    KeepHashMemory(1);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string login = "user" + std::to_string(n++);
        ASSERT_TRUE(AddTestAccount(store_, login, "other"));
        ASSERT_TRUE(SetPasswordHash(store_, login, c.hash, nullptr));
        EXPECT_EQ(CheckLogin(store_, login, password, "10.0.0.1", kStart), c.right);
        EXPECT_EQ(CheckLogin(store_, login, password + "x", "10.0.0.2", kStart), kLoginWrongPassword);
    }
    ReleaseHashMemory();
    KeepHashMemory(0);
}

// Hash threads that keep their memory verify side by side, each in its own.
TEST_F(AccountsTest, ThreadsKeepingHashMemoryVerifyAtOnce) {
    ASSERT_TRUE(AddTestAccount(store_, "alice", "a-pass"));
    ASSERT_TRUE(AddTestAccount(store_, "bob", "b-pass"));
    std::atomic<int> wrongResults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t, &wrongResults] {
            KeepHashMemory(1);
            const std::string address = "10.0.1." + std::to_string(t);
            for (int i = 0; i < 2; ++i) {
                // Each login on a fresh address: the remembered pair is per
                // process, so only a wrong password is sure to pay the hash.
                if (CheckLogin(store_, t % 2 ? "alice" : "bob", t % 2 ? "a-pass" : "b-pass", address, kStart) !=
                    kLoginOk) {
                    ++wrongResults;
                }
                if (CheckLogin(store_, t % 2 ? "alice" : "bob", t % 2 ? "b-pass" : "a-pass", address, kStart) !=
                    kLoginWrongPassword) {
                    ++wrongResults;
                }
            }
            ReleaseHashMemory();
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrongResults.load(), 0);
}

// How many failures are on record for the pair: records one more to read it.
int FailuresOnRecord(Store* store, const std::string& login, const std::string& group) {
    int failures = 0;
    EXPECT_TRUE(RecordLoginFailure(store, login, group, kStart, kFailureWindowMs, &failures, nullptr));
    return failures - 1;
}

// No memory for the hash: the right password is neither let in nor counted
// as wrong, however often it comes, and once there is memory it passes.
TEST_F(AccountsTest, AHashThatCannotBeComputedIsNoWrongPassword) {
    ASSERT_TRUE(AddTestAccount(store_, "owner", "right"));
    FailHashMemoryForTest(1);
    for (int i = 0; i < kFailuresBeforeLock + 1; ++i) {
        EXPECT_EQ(CheckLogin(store_, "owner", "right", "198.51.100.4", kStart + i), kLoginStoreFailed) << i;
        EXPECT_EQ(CheckLogin(store_, "owner", "wrong", "198.51.100.4", kStart + i), kLoginStoreFailed) << i;
    }
    FailHashMemoryForTest(0);
    EXPECT_EQ(CheckLogin(store_, "owner", "right", "198.51.100.4", kStart + kMinute), kLoginOk);
    EXPECT_EQ(FailuresOnRecord(store_, "owner", "198.51.100.4"), 0);
}

// The same with memory really short (an address-space limit), on both
// verifiers: the in-memory one and libsodium's for other forms, whose
// failure is told from a mismatch by errno.
TEST(VerifyPasswordHash, AnAddressSpaceLimitIsCouldNotTellNotAMismatch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own allocations cannot live under the limit";
#endif
    ASSERT_GE(sodium_init(), 0);
    const std::string password = "limited";
    std::string ours;
    ASSERT_TRUE(HashPassword(password, &ours));
    char argon2i[crypto_pwhash_STRBYTES];
    ASSERT_EQ(crypto_pwhash_argon2i_str(argon2i, password.data(), password.size(), 3, 8u * 1024 * 1024), 0);
    for (const std::string& hash : {ours, std::string(argon2i)}) {
        SCOPED_TRACE(hash.substr(0, 10));
        ASSERT_EQ(VerifyPasswordHash(hash, password), 1);
        ASSERT_EQ(VerifyPasswordHash(hash, password + "x"), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Room for a few pages more than the process has now.
            long pages = 0;
            FILE* statm = std::fopen("/proc/self/statm", "r");
            if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(100);
            std::fclose(statm);
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1u << 20);
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(101);
            int right = VerifyPasswordHash(hash, password);
            int wrong = VerifyPasswordHash(hash, password + "x");
            _exit(right == -1 && wrong == -1 ? 0 : 10 + (right + 1) * 3 + (wrong + 1));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Five wrong passwords from one IPv6 /64 lock the login for all of that
// /64; an IPv4 address written IPv4-mapped is the same sender as written
// plainly.
TEST_F(AccountsTest, TheLockRuleCountsAnIpv6SlashSixtyFourAndAMappedIpv4AsOneSender) {
    struct Case {
        std::vector<std::string> guessers;
        std::string sameSender;
        std::string otherSender;
    };
    const Case cases[] = {
        {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:8000::3", "2001:db8:1:2:ffff:ffff:ffff:ffff",
          "2001:db8:1:2:1:2:3:4"},
         "2001:db8:1:2:abcd::9", "2001:db8:1:3::1"},
        {{"::ffff:203.0.113.9", "203.0.113.9", "::ffff:203.0.113.9", "203.0.113.9", "::ffff:203.0.113.9"},
         "203.0.113.9", "203.0.113.10"},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string login = "owner" + std::to_string(n++);
        SCOPED_TRACE(login);
        ASSERT_TRUE(AddTestAccount(store_, login, "right"));
        for (size_t i = 0; i < c.guessers.size(); ++i) {
            EXPECT_EQ(CheckLogin(store_, login, "guess", c.guessers[i], kStart + static_cast<int64_t>(i)),
                      kLoginWrongPassword);
        }
        EXPECT_EQ(CheckLogin(store_, login, "right", c.sameSender, kStart + kMinute), kLoginLocked);
        EXPECT_EQ(CheckLogin(store_, login, "right", c.otherSender, kStart + kMinute), kLoginOk);
    }
}

TEST(AddressGroup, IsTheSenderAsNetworksHandThemOut) {
    const std::pair<const char*, const char*> rows[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::", "2001:db8:1:2::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& row : rows) EXPECT_EQ(AddressGroup(row.first), row.second) << row.first;
}

// The one text of a peer's address for both listeners' logs and stores.
TEST(FormatPeerAddress, PlainIpv4ForMappedAddressesShortIpv6ForTheRest) {
    const std::pair<const char*, const char*> rows[] = {
        {"203.0.113.9", "203.0.113.9"},
        {"::ffff:203.0.113.9", "203.0.113.9"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"::1", "::1"},
        {"::", "::"},
    };
    for (const auto& row : rows) {
        sockaddr_storage peer;
        std::memset(&peer, 0, sizeof peer);
        auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
        if (inet_pton(AF_INET, row.first, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
        } else {
            ASSERT_EQ(inet_pton(AF_INET6, row.first, &v6->sin6_addr), 1) << row.first;
            v6->sin6_family = AF_INET6;
        }
        char text[INET6_ADDRSTRLEN];
        FormatPeerAddress(peer, text);
        EXPECT_STREQ(text, row.second) << row.first;
    }
    sockaddr_storage other;
    std::memset(&other, 0, sizeof other);
    other.ss_family = AF_UNIX;
    char text[INET6_ADDRSTRLEN] = "left over";
    FormatPeerAddress(other, text);
    EXPECT_STREQ(text, "");
}

TEST(HashPassword, SaltsEveryHash) {
    std::string first, second;
    ASSERT_TRUE(HashPassword("same", &first));
    ASSERT_TRUE(HashPassword("same", &second));
    EXPECT_NE(first, second);
}

}  // namespace
