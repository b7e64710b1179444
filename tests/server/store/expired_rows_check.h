// One check for every store backend: RemoveExpired takes the sessions,
// login failures and address locks that no check reads any more, at their
// exact edges, and nothing that still counts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "server/store/store.h"
#include "tests/server/store/account_sessions_check.h"

inline void CheckRemoveExpired(Store* store) {
    const int64_t now = 1800000000000;
    const int64_t window = 15 * 60 * 1000;
    std::string error;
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
    ASSERT_EQ(LockLoginForAddress(store, "alice", "192.0.2.1", now, &error), 1) << error;
    ASSERT_EQ(LockLoginForAddress(store, "bob", "192.0.2.1", now + 1, &error), 1) << error;

    ExpiredCounts removed;
    ASSERT_EQ(RemoveExpired(store, now, window, &removed, &error), 1) << error;
    EXPECT_EQ(removed.sessions, 2);
    EXPECT_EQ(removed.failures, 2);
    EXPECT_EQ(removed.locks, 1);

    // Asked at time 0, every session still stored is found: only "live" is.
    ExpectSessions(store, {"live"}, {"ended", "ends-now"}, "RemoveExpired");
    // Counted over all time, what is left of each pair (plus the one added).
    int count = -1;
    ASSERT_EQ(RecordLoginFailure(store, "alice", "192.0.2.1", now, now, &count, &error), 1) << error;
    EXPECT_EQ(count, 2);
    ASSERT_EQ(RecordLoginFailure(store, "alice", "2001:db8::1", now, now, &count, &error), 1) << error;
    EXPECT_EQ(count, 1);
    int64_t until = -1;
    ASSERT_EQ(LoginLockedUntil(store, "alice", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, 0);
    ASSERT_EQ(LoginLockedUntil(store, "bob", "192.0.2.1", &until, &error), 1) << error;
    EXPECT_EQ(until, now + 1);
}
