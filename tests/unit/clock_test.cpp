#include <gtest/gtest.h>

#include <chrono>

#include "text/clock.h"

namespace {

int64_t SystemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A shift moves the wall clock and only it; 0 gives the real clock back.
TEST(Clock, AShiftMovesTheWallClockAlone) {
    const int64_t kDay = 24 * 3600 * 1000LL;
    for (int64_t shift : {-3650 * kDay, int64_t{-1}, kDay, int64_t{0}}) {
        int64_t monotonicBefore = MonotonicMs();
        ShiftWallClock(shift);
        int64_t before = SystemMs();
        int64_t wall = WallClockMs();
        int64_t after = SystemMs();
        EXPECT_GE(wall, before + shift) << shift;
        EXPECT_LE(wall, after + shift) << shift;
        int64_t monotonicAfter = MonotonicMs();
        EXPECT_GE(monotonicAfter, monotonicBefore) << shift;
        EXPECT_LT(monotonicAfter - monotonicBefore, 60 * 1000) << shift;
    }
    ShiftWallClock(0);
}

}  // namespace
