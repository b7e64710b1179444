// One check for every store backend: a password change or a lock ends the
// account's web sessions for good, and only that account's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/store/store.h"

inline void ExpectSessions(Store* store, const std::vector<std::string>& alive,
                           const std::vector<std::string>& ended, const char* after) {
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

inline void CheckAccountChangesEndSessions(Store* store) {
    std::string error;
    for (const char* login : {"alice", "bob"}) {
        Account a;
        a.login = login;
        a.passwordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g";
        a.createdMs = 1700000000000;
        ASSERT_EQ(AddAccount(store, a, &error), 1) << error;
    }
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
    ASSERT_EQ(DeleteAccountSessions(store, "nobody", &error), 1) << error;
    ExpectSessions(store, {"ghost-1"}, {"bob-1"}, "DeleteAccountSessions");
}
