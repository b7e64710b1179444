/*
 * Keeps the latest sentence data and judges the fix's age. The reader thread turns the bits in
 * gpsUnstamped into stamps, which the freshness test compares with the caller's clock. Loads are
 * per member, without a lock.
 */
#include "gps/gps_state.h"

#include "gps/atomic_member.h"

GpsState gpsState;
GpsFreshness gpsFreshness = {{kNeverStored}, {kNeverStored}};
uint8_t gpsUnstamped = 0;

void GetGpsFix(double* latitude, double* longitude, double* speed, uint8_t* valid) {
    if (latitude != nullptr) *latitude = LoadWhole(&gpsState.gga.latitude);
    if (longitude != nullptr) *longitude = LoadWhole(&gpsState.gga.longitude);
    if (speed != nullptr) *speed = static_cast<double>(LoadWhole(&gpsState.rmc.speed));
    if (valid != nullptr) *valid = LoadWhole(&gpsState.rmc.status) == 'A' ? 1 : 0;
}

namespace {

// The limit is inclusive: stored at 5000, a sentence is fresh at 15000 but not at 15001.
int StoredWithin(const std::atomic<uint64_t>& stamp, uint64_t nowMs) {
    uint64_t storedMs = stamp.load(std::memory_order_relaxed);
    // Must come first: kNeverStored is the largest value and would pass the next test as fresh.
    if (storedMs == kNeverStored) return 0;
    // Stored after `nowMs` was read: as fresh as can be.
    return storedMs >= nowMs || nowMs - storedMs <= kFixFreshnessMs;
}

}  // namespace

void StampStoredSentences(uint64_t nowMs) {
    if (gpsUnstamped & kGgaUnstamped) gpsFreshness.ggaStoredMs.store(nowMs, std::memory_order_relaxed);
    if (gpsUnstamped & kRmcUnstamped) gpsFreshness.rmcStoredMs.store(nowMs, std::memory_order_relaxed);
    gpsUnstamped = 0;
}

int GpsFixIsFresh(uint64_t nowMs) {
    return StoredWithin(gpsFreshness.ggaStoredMs, nowMs) && StoredWithin(gpsFreshness.rmcStoredMs, nowMs);
}
