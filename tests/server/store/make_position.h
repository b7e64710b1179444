// Helpers for the store tests of both backends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "server/store/store.h"

// Builds a Position in memory and touches no store. The id is left unset because AppendPositions
// gives it, and a test names just the values it checks.
inline Position MakePosition(const std::string& login, int64_t receivedMs, double latitude = 48.1173,
                             double longitude = 11.5167, double speed = 22.4,
                             const std::string& address = "192.0.2.7") {
    Position p;
    p.login = login;
    p.receivedMs = receivedMs;
    p.latitude = latitude;
    p.longitude = longitude;
    p.speed = speed;
    p.address = address;
    return p;
}

inline Account MakeAccount(const std::string& login) {
    Account a;
    a.login = login;
    a.passwordHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2g";
    a.createdMs = 1700000000000;
    return a;
}

// The first `limit` positions of `login` (every login when empty) in
// [fromMs, toMs); a later page sets afterMs and afterId.
inline PositionQuery RangeOf(const std::string& login, int64_t fromMs, int64_t toMs, size_t limit) {
    PositionQuery query;
    query.login = login;
    query.fromMs = fromMs;
    query.toMs = toMs;
    query.limit = limit;
    return query;
}

// Polls `done` every 20 ms for up to a minute (a loaded machine is slow,
// a broken store never gets there); its last answer.
template <typename Done>
bool Eventually(Done done) {
    for (int i = 0; i < 3000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}
