// A position for the store tests of both backends.
#pragma once

#include <cstdint>
#include <string>

#include "server/store/store.h"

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
