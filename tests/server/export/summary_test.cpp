// The range summary: small tracks whose figures are worked out by hand, and
// a long one read from a real store page by page.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "server/export/summary.h"
#include "server/store/store.h"

namespace {

// One degree of a great circle on the sphere of radius 6371008.8 m.
const double kMetresPerDegree = 6371008.8 * M_PI / 180;  // 111195.0797

struct Point {
    int64_t ms;
    double lat, lon, speed;
};

struct Track {
    const char* name;
    std::vector<Point> points;
    int64_t positions;
    double distanceM;
    int64_t movingS, stoppedS;
    double maxSpeedKn, avgSpeedKn;
    std::vector<SummaryStop> stops;
};

Summary Summarize(const std::vector<Point>& points) {
    Summary summary;
    StartSummary(5, 50, &summary);
    for (const Point& point : points) {
        Position position;
        position.receivedMs = point.ms;
        position.latitude = point.lat;
        position.longitude = point.lon;
        position.speed = point.speed;
        AddToSummary(&summary, position);
    }
    FinishSummary(&summary);
    return summary;
}

TEST(Summary, SmallTracksGiveTheFiguresWorkedOutByHand) {
    const double step = 0.01 * kMetresPerDegree;  // 1111.95 m
    // Away, six positions on one spot from 60 s to 360 s, away again.
    std::vector<Point> exactStop = {{0, 0, 0, 1}};
    for (int64_t s = 60; s <= 360; s += 60) exactStop.push_back({s * 1000, 0, 0.01, 0});
    exactStop.push_back({420000, 0, 0.02, 7.5});
    // The same with the last on the spot a millisecond before five minutes.
    std::vector<Point> shortStop = exactStop;
    shortStop[6].ms = 359999;
    const std::vector<Track> tracks = {
        {"none", {}, 0, 0, 0, 0, 0, 0, {}},
        {"a single position", {{5000, 10, 20, 3}}, 1, 0, 0, 0, 3, 0, {}},
        // 2 steps in 120 s moving: 2223.90 m / 1852 / (120 / 3600) = 36.02 kn.
        {"a stop of exactly five minutes", exactStop, 8, 2 * step, 120, 300, 7.5, 36.02, {{60000, 360000, 0, 0.01}}},
        // No stop: 420 s moving, 10.29 kn.
        {"a stop a millisecond short", shortStop, 8, 2 * step, 420, 0, 7.5, 10.29, {}},
        // Across the 180th meridian: 0.01 degrees, not 359.99.
        {"across the 180th meridian", {{0, 0, 179.995, 2}, {60000, 0, -179.995, 2}}, 2, step, 60, 0, 2, 36.02, {}},
        // Staying within 50 m on both sides of it (17 m apart at 40 S) is a stop.
        {"a stop astride the 180th meridian",
         {{0, -40, 179.9999, 0}, {300000, -40, -179.9999, 0}, {600000, -40, 179.9999, 0}},
         3,
         4 * 0.0001 * kMetresPerDegree * std::cos(40 * M_PI / 180),
         0,
         600,
         0,
         0,
         {{0, 600000, -40, 179.9999}}},
    };
    for (const Track& track : tracks) {
        SCOPED_TRACE(track.name);
        const Summary summary = Summarize(track.points);
        EXPECT_EQ(summary.positions, track.positions);
        EXPECT_NEAR(summary.distanceM, track.distanceM, 0.05);
        EXPECT_EQ(WholeSeconds(SummaryMovingMs(summary)), track.movingS);
        EXPECT_EQ(WholeSeconds(summary.stoppedMs), track.stoppedS);
        EXPECT_EQ(summary.maxSpeedKn, track.maxSpeedKn);
        EXPECT_EQ(RoundedKnots(SummaryAverageKnots(summary)), track.avgSpeedKn);
        ASSERT_EQ(summary.stops.size(), track.stops.size());
        for (size_t i = 0; i < track.stops.size(); ++i) {
            EXPECT_EQ(summary.stops[i].arrivalMs, track.stops[i].arrivalMs);
            EXPECT_EQ(summary.stops[i].departureMs, track.stops[i].departureMs);
            EXPECT_EQ(summary.stops[i].latitude, track.stops[i].latitude);
            EXPECT_EQ(summary.stops[i].longitude, track.stops[i].longitude);
        }
    }
}

TEST(Summary, AStopIsMeasuredFromWhereItBeganNotFromTheLastPosition) {
    // Creeping 20 m a minute: each step is within 50 m of the one before,
    // but the fourth is 60 m from the first, so no run lasts five minutes.
    std::vector<Point> creep;
    for (int i = 0; i <= 10; ++i) creep.push_back({i * 60000LL, i * 20 / kMetresPerDegree, 0, 0});
    const Summary summary = Summarize(creep);
    EXPECT_TRUE(summary.stops.empty());
    EXPECT_NEAR(summary.distanceM, 200, 0.01);
    EXPECT_EQ(WholeSeconds(SummaryMovingMs(summary)), 600);
}

TEST(Summary, ARangeReadFromTheStorePageByPageKeepsAStopAcrossPages) {
    char name[] = "/tmp/vestrel-summary-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string dir = name;
    StoreLocation location;
    location.sqlitePath = dir + "/summary.db";
    std::string error;
    Store* store = OpenStore(location, 0, &error);
    ASSERT_NE(store, nullptr) << error;
    // 1500 s on one spot, once a second (a page ends inside the stop), then
    // 1000 steps of 0.001 degrees north; another login's rows between.
    std::vector<Position> rows;
    for (int i = 0; i < 2500; ++i) {
        Position p;
        p.login = "long";
        p.receivedMs = 1000LL * i;
        p.latitude = i < 1500 ? 0 : 0.001 * (i - 1499);
        p.speed = i < 1500 ? 0 : 0.5;
        p.address = "192.0.2.1";
        rows.push_back(p);
        p.login = "other";
        p.latitude = 45;
        rows.push_back(p);
    }
    ASSERT_EQ(AppendPositions(store, &rows, &error), 1) << error;
    Summary summary;
    StartSummary(5, 50, &summary);
    ASSERT_EQ(SummarizeRange(store, "long", 0, 2500000, &summary, &error), 1) << error;
    CloseStore(store);
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);

    EXPECT_EQ(summary.positions, 2500);
    EXPECT_NEAR(summary.distanceM, 1000 * 0.001 * kMetresPerDegree, 0.01);
    ASSERT_EQ(summary.stops.size(), 1u);
    EXPECT_EQ(summary.stops[0].arrivalMs, 0);
    EXPECT_EQ(summary.stops[0].departureMs, 1499000);
    EXPECT_EQ(summary.stoppedMs, 1499000);
    EXPECT_EQ(SummaryMovingMs(summary), 1000000);
    EXPECT_EQ(summary.maxSpeedKn, 0.5);
}

}  // namespace
