// The two clocks of the server, read in one place so that a test can set
// the wall clock (midnight, a day boundary, a session's end) without
// running the process under a shifted clock.
#pragma once

#include <cstdint>

// Milliseconds since 1970 in UTC, plus the shift a test has set.
int64_t WallClockMs();
// Milliseconds since an arbitrary start; never goes back, and no shift of
// the wall clock moves it. For deadlines and time-outs.
int64_t MonotonicMs();

// Moves WallClockMs by `ms` from the real clock (0: the real clock again),
// in every thread at once.
void ShiftWallClock(int64_t ms);
