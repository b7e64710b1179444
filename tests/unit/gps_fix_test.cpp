/*
 * Dispatches GGA and RMC sentences into the global gpsState and reads them back through GetGpsFix,
 * first on one thread and then with a writer running alongside. Position comes from the GGA
 * record, speed and validity from the RMC record, so a fix can combine two sentences. Outputs
 * start at values the call should not produce, which makes a missing write visible.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "gps/gps_state.h"
#include "gps/nmea_fields.h"

namespace {

class Fix : public ::testing::Test {
  protected:
    void SetUp() override { gpsState = GpsState(); }
};

TEST_F(Fix, BeforeAnySentenceEverythingIsZero) {
    double latitude = 1.0, longitude = 1.0, speed = 1.0;
    uint8_t valid = 1;
    GetGpsFix(&latitude, &longitude, &speed, &valid);
    EXPECT_EQ(latitude, 0.0);
    EXPECT_EQ(longitude, 0.0);
    EXPECT_EQ(speed, 0.0);
    EXPECT_EQ(valid, 0);
}

TEST_F(Fix, OnlyTheRmcStatusLetterAMakesItValid) {
    struct Row {
        const char* status;
        uint8_t valid;
    };
    // The rows run on the same state, each RMC replacing the status of the one before. "AV" counts
    // as valid because its first letter decides.
    const Row rows[] = {{"A", 1}, {"V", 0}, {"", 0}, {"a", 0}, {"AV", 1}};
    DispatchSentence("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*");
    for (const Row& row : rows) {
        std::string sentence = std::string("$GPRMC,123519,") + row.status + ",,,,,5.5*";
        DispatchSentence(sentence.c_str());
        uint8_t valid = 7;
        GetGpsFix(nullptr, nullptr, nullptr, &valid);
        EXPECT_EQ(valid, row.valid) << row.status;
    }
}

TEST_F(Fix, PositionFromGgaSpeedAndValidityFromRmc) {
    DispatchSentence("$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*");
    // This RMC has a position of its own, unlike the GGA's, so a fix that took its position from
    // here would fail.
    DispatchSentence("$GPRMC,123519,A,3345.000,S,07030.000,W,022.4,084.4,230394,003.1,W*");
    // Each destination that is given gets its value; the others are left alone.
    for (int mask = 0; mask < 16; ++mask) {
        double latitude = -1.0, longitude = -1.0, speed = -1.0;
        uint8_t valid = 9;
        GetGpsFix(mask & 1 ? &latitude : nullptr, mask & 2 ? &longitude : nullptr,
                  mask & 4 ? &speed : nullptr, mask & 8 ? &valid : nullptr);
        EXPECT_EQ(latitude, mask & 1 ? gpsState.gga.latitude : -1.0) << mask;
        EXPECT_EQ(longitude, mask & 2 ? gpsState.gga.longitude : -1.0) << mask;
        // The speed is held in single precision and widened, so the expected value is 22.4f, which
        // is not the double 22.4.
        EXPECT_EQ(speed, mask & 4 ? static_cast<double>(22.4f) : -1.0) << mask;
        EXPECT_EQ(valid, mask & 8 ? 1 : 9) << mask;
    }
    // 4807.038 is 48 degrees and 7.038 minutes: 48 + 7.038 / 60 = 48.1173.
    EXPECT_NEAR(gpsState.gga.latitude, 48.1173, 1e-12);
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether a and b differ in both 32-bit halves, so a torn mix of the two is
// neither.
bool DifferInBothHalves(double a, double b) {
    uint32_t x[2], y[2];
    std::memcpy(x, &a, sizeof a);
    std::memcpy(y, &b, sizeof b);
    return x[0] != y[0] && x[1] != y[1];
}

// One thread keeps storing two different positions and speeds while another
// keeps taking fixes: every value it sees must be one that was stored whole.
// The ThreadSanitizer build checks that the sharing itself is sound.
TEST_F(Fix, NoValueIsEverTorn) {
    const char* const ggas[2] = {
        "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*",
        "$GPGGA,235959,3345.123456,S,12030.987654,W,2,11,1.2,-12.7,M,-3.1,M,,*",
    };
    const char* const rmcs[2] = {
        "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*",
        "$GPRMC,235959,V,3345.123,S,12030.987,W,1234.567,359.9,311299,010.0,E*",
    };
    double latitudes[2], longitudes[2], speeds[2];
    // Takes the reference values through GetGpsFix while no other thread runs. It also leaves the
    // second pair stored, so the reader never meets the zeros of a fresh state.
    for (int i = 0; i < 2; ++i) {
        DispatchSentence(ggas[i]);
        DispatchSentence(rmcs[i]);
        GetGpsFix(&latitudes[i], &longitudes[i], &speeds[i], nullptr);
    }
    // If two values shared a half, a torn mix could equal one of them and go unnoticed. These
    // checks stand before the thread starts, because an early return past a joinable std::thread
    // would end the program.
    ASSERT_TRUE(DifferInBothHalves(latitudes[0], latitudes[1]));
    ASSERT_TRUE(DifferInBothHalves(longitudes[0], longitudes[1]));
    ASSERT_TRUE(DifferInBothHalves(speeds[0], speeds[1]));

    const int kRounds = 20000;
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int round = 0; round < kRounds; ++round) {
            DispatchSentence(ggas[round % 2]);
            // Changes every third round while the GGA changes every round, so all four pairings of
            // position and speed occur. That is why the reader judges each value by itself and not
            // the fix as a whole.
            DispatchSentence(rmcs[(round / 3) % 2]);
        }
        writing = false;
    });
    long torn = 0;
    long taken = 0;
    // Takes at least 1000 fixes even when the writer finishes before this loop gets going.
    while (writing || taken < 1000) {
        double latitude, longitude, speed;
        uint8_t valid;
        GetGpsFix(&latitude, &longitude, &speed, &valid);
        ++taken;
        if (!SameBits(latitude, latitudes[0]) && !SameBits(latitude, latitudes[1])) ++torn;
        if (!SameBits(longitude, longitudes[0]) && !SameBits(longitude, longitudes[1])) ++torn;
        if (!SameBits(speed, speeds[0]) && !SameBits(speed, speeds[1])) ++torn;
        if (valid > 1) ++torn;
        if (taken > 50000000) break;  // bounded, whatever the scheduler does
    }
    // The writer uses locals by reference, so it must have ended before they go out of scope.
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << taken << " fixes";
}

}  // namespace
