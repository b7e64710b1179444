/*
 * Reads the system and steady clocks in whole milliseconds, adding a shared atomic offset to the
 * system one only.
 */
#include "text/clock.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<int64_t> wallShiftMs{0};

}

int64_t WallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() +
           wallShiftMs.load(std::memory_order_relaxed);
}

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Replaces the earlier shift instead of adding to it: 1000 and then 500 leaves 500.
void ShiftWallClock(int64_t ms) { wallShiftMs.store(ms, std::memory_order_relaxed); }
