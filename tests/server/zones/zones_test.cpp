// Zones on the sphere: which positions are in them (with the hysteresis a
// device inside keeps), the index that picks the zones to test, and the
// events a device's reports give.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/zones/json_value.h"
#include "server/zones/zones.h"

namespace {

// Checks zone shapes, the candidate index, the event decisions and the JSON helpers by direct
// calls, with no store behind them. CircleZone and PolygonZone make the zones, BuildZoneSet
// gathers them, and fixes then go through DecideEvents, which changes a DeviceState and appends
// events. That state carries from one fix to the next, so the order of fixes matters and each
// device needs its own state. InsideAfter does this for a single report and Replay for a whole
// track, while Kinds turns the events into one string to compare. The one outside input is the
// recorded track under ZONES_FIXTURES.
constexpr double kPi = 3.14159265358979323846;

// `p` moved `north` and `east` metres (small moves).
GeoPoint Offset(GeoPoint p, double north, double east) {
    GeoPoint q;
    q.lat = p.lat + north / kEarthRadiusM * 180 / kPi;
    // A degree of longitude shrinks with the cosine of the latitude, so the same metres need more
    // degrees further north. At a pole the cosine is practically zero, so an eastward move there
    // has no useful result; the polar cases below move north or south only.
    q.lon = p.lon + east / (kEarthRadiusM * std::cos(p.lat * kPi / 180)) * 180 / kPi;
    return q;
}

Zone CircleZone(int64_t id, GeoPoint centre, double radius) {
    Zone z;
    z.id = id;
    z.name = "circle " + std::to_string(id);
    std::string error;
    // EXPECT rather than ASSERT, because a GoogleTest ASSERT can't be used in a function that
    // returns a value. After a failure the test goes on with whatever shape was left, so read this
    // message before any later one.
    EXPECT_EQ(MakeCircle(centre, radius, &z.shape, &error), 1) << error;
    return z;
}

Zone PolygonZone(int64_t id, const std::string& geojson) {
    Zone z;
    z.id = id;
    z.name = "polygon " + std::to_string(id);
    std::string error;
    // Fills both the shape used for the geometry and the canonical text in z.geometry. The input
    // is added to the message because many polygons pass through here.
    EXPECT_EQ(ParseZoneGeometry(geojson, &z.shape, &z.geometry, &error), 1) << error << " in " << geojson;
    return z;
}

// Whether a device that was (or was not) inside is inside after a report
// at `p`, through the same decision the store makes.
int InsideAfter(const Zone& zone, GeoPoint p, int wasInside, double hysteresis = 25) {
    ZoneSet set;
    BuildZoneSet({zone}, 1, &set);
    DeviceState state;
    state.known = 1;
    // The hysteresis depends on this list: a zone already in it is kept up to `hysteresis` metres
    // beyond its edge, while one not in it is entered only at or within the edge itself.
    if (wasInside) state.zones = {zone.id};
    EventOptions options;
    options.hysteresisM = hysteresis;
    std::vector<Event> events;
    Fix fix;
    fix.lat = p.lat;
    fix.lon = p.lon;
    DecideEvents(set, options, "alice", fix, &state, &events);
    // The set holds one zone, so a list that isn't empty can only mean that the device is inside
    // that zone. The events themselves are dropped.
    return !state.zones.empty();
}

const GeoPoint kMunich{48.137, 11.575};

// Each row puts one report through InsideAfter. With a radius of 200 m and a hysteresis of 25 m, a
// device that was inside stays in at 215 m and is out at 226 m, past the limit of 225 m; one that
// was outside doesn't enter at 215 m.
TEST(ZoneGeometry, PositionsInsideOutsideOnTheEdgeAndInTheHysteresisBand) {
    const Zone circle = CircleZone(1, kMunich, 200);
    // A square of about 740 by 740 m south-west of the centre, and one that
    // straddles the 180th meridian (179.9 E to 179.9 W).
    const Zone square = PolygonZone(
        2, R"({"type":"Polygon","coordinates":[[[11.57,48.13],[11.58,48.13],[11.58,48.1366],[11.57,48.1366],[11.57,48.13]]]})");
    // The ring spans 0.2 degrees across the meridian. Taken the long way round it would hold
    // longitude 0.05, which a row below rules out. Its first vertex isn't repeated at the end,
    // unlike the square's, so both ways of writing a ring are covered.
    const Zone dateLine = PolygonZone(
        3, R"({"type":"Polygon","coordinates":[[[179.9,-17],[-179.9,-17],[-179.9,-16],[179.9,-16]]]})");
    // Near the poles: a cap round the north pole, a circle over the south
    // pole, and a small polygon at 85 N.
    const Zone northCap = PolygonZone(
        4, R"({"type":"Polygon","coordinates":[[[0,89],[60,89],[120,89],[180,89],[-120,89],[-60,89],[0,89]]]})");
    // The same cap with its vertices in the opposite direction and the ring left open. Neither the
    // direction nor the closing vertex may decide which side of the ring is inside.
    const Zone northCapWest = PolygonZone(
        7, R"({"type":"Polygon","coordinates":[[[0,89],[-60,89],[-120,89],[180,89],[120,89],[60,89]]]})");
    // The centre is 0.01 degrees from the pole, about 1.1 km, so the 5 km circle reaches over it.
    // The point at longitude -135 lies on the opposite meridian, only about 2.2 km away, although
    // its longitude differs by 180 degrees.
    const Zone southCircle = CircleZone(5, GeoPoint{-89.99, 45}, 5000);
    const Zone high = PolygonZone(
        6, R"({"type":"Polygon","coordinates":[[[10,85],[20,85],[20,86],[10,86],[10,85]]]})");
    const GeoPoint squareEdge{48.1366, 11.575};  // on the northern edge

    struct Case {
        const char* what;
        const Zone* zone;
        GeoPoint p;
        int wasInside;
        int inside;
    };
    // The corner rows tell true distance from distance to the edge lines: 30 m out diagonally is
    // only 21 m beyond each line, yet the device must leave. The cap row at 30 E fixes how edges
    // run. A great circle between the vertices at 0 and 60 E would pass some 15 km north of the
    // 89th parallel, so staying inside 20 m south of 89 N means that the edge follows the
    // parallel.
    const Case cases[] = {
        {"circle: centre", &circle, kMunich, 0, 1},
        {"circle: 150 m out of the centre", &circle, Offset(kMunich, 150, 0), 0, 1},
        {"circle: 199 m east", &circle, Offset(kMunich, 0, 199), 0, 1},
        {"circle: 201 m north", &circle, Offset(kMunich, 201, 0), 0, 0},
        {"circle: 215 m, was inside: in the band", &circle, Offset(kMunich, 215, 0), 1, 1},
        {"circle: 215 m, was outside: no entry", &circle, Offset(kMunich, 215, 0), 0, 0},
        {"circle: 226 m, was inside: left", &circle, Offset(kMunich, -226, 0), 1, 0},
        {"circle: far away", &circle, GeoPoint{-33.9, 151.2}, 1, 0},
        {"square: inside", &square, GeoPoint{48.133, 11.575}, 0, 1},
        {"square: on the edge", &square, squareEdge, 0, 1},
        {"square: 10 m outside", &square, Offset(squareEdge, 10, 0), 0, 0},
        {"square: 10 m outside, was inside", &square, Offset(squareEdge, 10, 0), 1, 1},
        {"square: 24 m outside a corner, was inside", &square,
         Offset(GeoPoint{48.1366, 11.58}, 24 / std::sqrt(2.0), 24 / std::sqrt(2.0)), 1, 1},
        {"square: 30 m outside a corner, was inside", &square,
         Offset(GeoPoint{48.1366, 11.58}, 30 / std::sqrt(2.0), 30 / std::sqrt(2.0)), 1, 0},
        {"square: 40 m outside, was inside", &square, Offset(squareEdge, 40, 0), 1, 0},
        {"date line: east of it", &dateLine, GeoPoint{-16.5, -179.95}, 0, 1},
        {"date line: west of it", &dateLine, GeoPoint{-16.5, 179.95}, 0, 1},
        {"date line: on it", &dateLine, GeoPoint{-16.5, 180}, 0, 1},
        {"date line: beyond the western edge", &dateLine, GeoPoint{-16.5, 179.8}, 0, 0},
        {"date line: the other side of the Earth", &dateLine, GeoPoint{-16.5, 0.05}, 0, 0},
        {"north cap: the pole", &northCap, GeoPoint{90, 0}, 0, 1},
        {"north cap: 89.5 N at any longitude", &northCap, GeoPoint{89.5, -137}, 0, 1},
        {"north cap: 88.5 N", &northCap, GeoPoint{88.5, 20}, 0, 0},
        {"north cap: 20 m south of its edge, was inside", &northCap, Offset(GeoPoint{89, 30}, -20, 0), 1, 1},
        {"north cap drawn westward: 89.5 N", &northCapWest, GeoPoint{89.5, 170}, 0, 1},
        {"north cap drawn westward: 88 N", &northCapWest, GeoPoint{88, 170}, 0, 0},
        {"south circle: the pole", &southCircle, GeoPoint{-90, 0}, 0, 1},
        {"south circle: across the pole", &southCircle, GeoPoint{-89.99, -135}, 0, 1},
        {"south circle: outside", &southCircle, GeoPoint{-89.9, 45}, 0, 0},
        {"85 N: inside", &high, GeoPoint{85.5, 15}, 0, 1},
        {"85 N: 20 m north of the top, was inside", &high, Offset(GeoPoint{86, 15}, 20, 0), 1, 1},
        {"85 N: 20 m north of the top", &high, Offset(GeoPoint{86, 15}, 20, 0), 0, 0},
        {"85 N: west of it", &high, GeoPoint{85.5, 9.9}, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(InsideAfter(*c.zone, c.p, c.wasInside), c.inside) << c.what;
    }
}

// ZoneOutsideMetres is signed: positive outside, negative inside and zero on the edge. The two 12
// m offsets check both signs at the same edge.
TEST(ZoneGeometry, DistancesToTheEdgeAreMetresOnTheGround) {
    const Zone square = PolygonZone(
        2, R"({"type":"Polygon","coordinates":[[[11.57,48.13],[11.58,48.13],[11.58,48.1366],[11.57,48.1366]]]})");
    EXPECT_NEAR(ZoneOutsideMetres(square.shape, Offset(GeoPoint{48.1366, 11.575}, 12, 0)), 12, 0.05);
    EXPECT_NEAR(ZoneOutsideMetres(square.shape, Offset(GeoPoint{48.1366, 11.575}, -12, 0)), -12, 0.05);
    const Zone circle = CircleZone(1, GeoPoint{0, 179.999}, 1000);
    // 1000 m from the centre, across the 180th meridian.
    EXPECT_NEAR(ZoneOutsideMetres(circle.shape, GeoPoint{0, -179.99201}), 0, 1);
    // One degree along the equator is the Earth's radius times pi / 180, so this also holds
    // kEarthRadiusM to its expected size.
    EXPECT_NEAR(GreatCircleMetres(GeoPoint{0, 0}, GeoPoint{0, 1}), 111195, 1);
}

TEST(ZoneGeometry, ShapesThatCannotBeZonesAreRefused) {
    std::string square1000;
    // Despite the name, the vertices lie on a circle 0.1 degrees in radius, so no edges cross. The
    // ring has exactly kMaxPolygonVertices vertices, the most that is accepted, and is left open.
    for (int i = 0; i < kMaxPolygonVertices; ++i) {
        double a = 2 * kPi * i / kMaxPolygonVertices;
        char vertex[64];
        std::snprintf(vertex, sizeof vertex, "%s[%.6f,%.6f]", i ? "," : "", 11 + 0.1 * std::cos(a),
                      48 + 0.1 * std::sin(a));
        square1000 += vertex;
    }
    const std::string many = R"({"type":"Polygon","coordinates":[[)" + square1000 + "]]}";
    // The extra vertex dents the ring between its last and first vertices without crossing an
    // edge, so the vertex count is the only reason to refuse it.
    const std::string tooMany = R"({"type":"Polygon","coordinates":[[)" + square1000 + ",[11.05,48]]]}";
    struct Case {
        std::string json;
        int ok;
    };
    // Besides the marked rows, these refuse a ring with only two different positions, a latitude
    // of 91, a missing or negative radius, another geometry type and text after the JSON value. A
    // Feature, or a FeatureCollection holding one, is accepted for the geometry inside it.
    const Case cases[] = {
        {many, 1},
        {tooMany, 0},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,1],[1,0],[0,1]]]})", 0},  // a bow tie
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,1],[0,0]]]})", 0},
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]],[[0.1,0.1],[0.2,0.1],[0.2,0.2]]]})", 0},  // a hole
        {R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,91]]]})", 0},
        {R"({"type":"Point","coordinates":[11.5,48.1],"radius":50})", 1},
        {R"({"type":"Point","coordinates":[11.5,48.1]})", 0},
        {R"({"type":"Point","coordinates":[11.5,48.1],"radius":-5})", 0},
        {R"({"type":"Feature","geometry":{"type":"Point","coordinates":[1,2],"radius":9},"properties":{}})", 1},
        {R"({"type":"FeatureCollection","features":[{"type":"Feature","geometry":)"
         R"({"type":"Polygon","coordinates":[[[0,0],[1,0],[1,1]]]}}]})", 1},
        {R"({"type":"LineString","coordinates":[[0,0],[1,1]]})", 0},
        {R"({"type":"Point","coordinates":[1,2],"radius":9} x)", 0},
    };
    for (const Case& c : cases) {
        ZoneShape shape;
        std::string canonical, error;
        EXPECT_EQ(ParseZoneGeometry(c.json, &shape, &canonical, &error), c.ok) << c.json.substr(0, 80) << ": " << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        } else {
            // What is stored reads back as the same shape.
            ZoneShape again;
            ASSERT_EQ(ParseZoneGeometry(canonical, &again, nullptr, &error), 1) << canonical;
            EXPECT_EQ(again.ring.size(), shape.ring.size());
            // Compared exactly, so the canonical text has to keep every digit the radius needs.
            EXPECT_EQ(again.radiusM, shape.radiusM);
        }
    }
}

TEST(ZoneIndex, CandidatesAreTheZonesWhoseBoxHoldsThePoint) {
    // Random zones the world over, some across the 180th meridian, near the
    // poles and wide; the grid's answer must be the full scan's.
    std::mt19937 random(11);
    std::uniform_real_distribution<double> lat(-89.5, 89.5), lon(-180, 180), radius(50, 20000);
    std::vector<Zone> zones;
    for (int i = 0; i < 600; ++i) zones.push_back(CircleZone(i + 1, GeoPoint{lat(random), lon(random)}, radius(random)));
    zones.push_back(CircleZone(601, GeoPoint{0, 179.99}, 5000));
    zones.push_back(CircleZone(602, GeoPoint{89.99, 0}, 9000));
    zones.push_back(PolygonZone(603, R"({"type":"Polygon","coordinates":[[[0,0],[60,0],[60,40],[0,40]]]})"));
    zones.push_back(PolygonZone(604, R"({"type":"Polygon","coordinates":[[[179,-1],[-179,-1],[-179,1],[179,1]]]})"));
    ZoneSet set;
    BuildZoneSet(zones, 1, &set);
    // Makes sure that this mix of zones puts something in `wide`; otherwise the test could pass
    // without covering it.
    EXPECT_FALSE(set.wide.empty());
    std::vector<GeoPoint> points = {{0, 180}, {0, -180}, {0, -179.97}, {90, 0}, {89.995, -100}, {10, 12}, {0.5, 179.5}, {39.99, 59.99}};
    for (const Zone& z : zones) {
        points.push_back(z.shape.circle ? z.shape.centre : z.shape.ring[0]);
        // Adds a point just inside the north-eastern corner of each box. A box across the 180th
        // meridian can have a maxLon above 180, which is brought back into range: 181 becomes
        // -179.0001. A circle's box corner is outside the circle itself, so these points also
        // bring up candidates that don't hold the point.
        points.push_back(GeoPoint{z.shape.maxLat - 1e-6, z.shape.maxLon > 180 ? z.shape.maxLon - 360.0001 : z.shape.maxLon - 1e-6});
    }
    for (int i = 0; i < 2000; ++i) points.push_back(GeoPoint{lat(random), lon(random)});
    size_t hits = 0;
    for (const GeoPoint& p : points) {
        std::vector<int> got;
        // Candidates are indexes into `zones`, not zone ids; here the id is the index plus one.
        // They are sorted because binary_search below needs it.
        ZoneCandidates(set, p, &got);
        std::sort(got.begin(), got.end());
        std::vector<int> want;
        for (int i = 0; i < static_cast<int>(zones.size()); ++i) {
            // What a device there is in must be among the candidates.
            if (ZoneOutsideMetres(zones[i].shape, p) <= 0) want.push_back(i);
        }
        for (int i : want) {
            EXPECT_TRUE(std::binary_search(got.begin(), got.end(), i))
                << "zone " << zones[i].id << " holds " << p.lat << "," << p.lon << " but is no candidate";
        }
        hits += want.size();
        // A candidate only has to pass a coarse test, so extras are allowed, but at most eight.
        // Without this limit an index that returned every zone would pass.
        EXPECT_LE(got.size(), want.size() + 8) << "the box test lets through far too many at " << p.lat << "," << p.lon;
    }
    // Guards against an empty check: if no point were found in any zone, the loop above would have
    // compared nothing.
    EXPECT_GT(hits, zones.size());
}

// Reads lines of "ms,lat,lon,speed" and skips comments and lines that don't parse. A file that
// can't be opened gives an empty track, so the caller has to check the size.
std::vector<Fix> ReadTrack(const std::string& path) {
    std::ifstream in(path);
    std::vector<Fix> track;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        Fix f;
        long long ms = 0;
        if (std::sscanf(line.c_str(), "%lld,%lf,%lf,%lf", &ms, &f.lat, &f.lon, &f.speed) == 4) {
            f.atMs = ms;
            // Ids count the accepted fixes from 1, so `positionId - 1` is the index in the track;
            // the test below relies on that.
            f.positionId = static_cast<int64_t>(track.size()) + 1;
            track.push_back(f);
        }
    }
    return track;
}

std::vector<Event> Replay(const ZoneSet& set, const EventOptions& options, const std::vector<Fix>& track,
                          DeviceState* state, const std::string& login = "alice") {
    std::vector<Event> events;
    for (const Fix& f : track) DecideEvents(set, options, login, f, state, &events);
    return events;
}

// Joins the kinds with spaces, each followed by its zone id unless that is 0: entering and leaving
// zone 7 gives "enter7 leave7".
std::string Kinds(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events) out += (out.empty() ? "" : " ") + e.kind + (e.zoneId ? std::to_string(e.zoneId) : "");
    return out;
}

TEST(ZoneEvents, ARecordedTrackAcrossAZoneEntersOnceAndLeavesOnce) {
    std::vector<Fix> track = ReadTrack(std::string(ZONES_FIXTURES) + "/crossing_track.csv");
    ASSERT_GT(track.size(), 40u);
    ZoneSet set;
    BuildZoneSet({CircleZone(7, kMunich, 200)}, 1, &set);
    EventOptions options;
    DeviceState state;
    std::vector<Event> events = Replay(set, options, track, &state);
    EXPECT_EQ(Kinds(events), "enter7 leave7");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].zoneName, "circle 7");
    EXPECT_LT(events[0].positionId, events[1].positionId);
    // Each at the report that decided it.
    EXPECT_EQ(events[1].atMs, track[events[1].positionId - 1].atMs);
    EXPECT_TRUE(state.zones.empty());
    // The track's fixes do fall on both sides of each edge: without the
    // hysteresis it flaps.
    options.hysteresisM = 0;
    DeviceState fresh;
    // A fresh state is needed, since the first one has already been through the track.
    EXPECT_GT(Replay(set, options, track, &fresh).size(), 2u);
}

// The limit in force is the lowest that applies: 30 kn outside, 10 kn inside the zone. 35 kn
// starts an excursion, 40 continues it, 20 ends it and 31 starts the second. An overspeed event
// names a zone only when that zone's limit was the one exceeded.
TEST(ZoneEvents, OverspeedIsOncePerExcursionUnderTheLowestLimit) {
    ZoneSet set;
    Zone slow = CircleZone(3, kMunich, 500);
    slow.speedLimitKn = 10;
    BuildZoneSet({slow}, 1, &set);
    EventOptions options;
    options.speedLimitKn = 30;
    auto fix = [](GeoPoint p, double speed, int64_t ms) {
        Fix f;
        f.lat = p.lat;
        f.lon = p.lon;
        f.speed = speed;
        f.atMs = ms;
        return f;
    };
    const GeoPoint away = Offset(kMunich, 5000, 0);
    DeviceState state;
    std::vector<Event> events = Replay(set, options,
                                       {fix(away, 25, 1), fix(away, 35, 2), fix(away, 40, 3), fix(away, 20, 4),
                                        fix(away, 31, 5), fix(kMunich, 12, 6), fix(kMunich, 14, 7), fix(kMunich, 9, 8),
                                        fix(kMunich, 11, 9)},
                                       &state);
    // Entering the slow zone above its limit goes on with the excursion
    // begun outside at 31 kn; the next one starts at 11 kn after 9.
    ASSERT_EQ(Kinds(events), "overspeed overspeed enter3 overspeed3");
    EXPECT_EQ(events[0].atMs, 2);
    EXPECT_EQ(events[1].atMs, 5);
    EXPECT_EQ(events[3].atMs, 9);
    EXPECT_EQ(events[3].zoneName, "circle 3");
    // Off unless a limit is set.
    ZoneSet none;
    BuildZoneSet({}, 1, &none);
    DeviceState quiet;
    EXPECT_EQ(Replay(none, EventOptions(), {fix(away, 90, 1)}, &quiet).size(), 0u);
}

TEST(ZoneEvents, ZonesForSomeLoginsDeletedZonesAndComingBack) {
    Zone mine = CircleZone(1, kMunich, 300);
    mine.everyLogin = 0;
    mine.logins = {"bob"};
    Zone all = CircleZone(2, kMunich, 100);
    ZoneSet set;
    BuildZoneSet({mine, all}, 1, &set);
    Fix here;
    here.lat = kMunich.lat;
    here.lon = kMunich.lon;
    here.atMs = 1000;
    DeviceState alice, bob;
    EXPECT_EQ(Kinds(Replay(set, EventOptions(), {here}, &alice, "alice")), "enter2");
    // Both devices send the same fix, but zone 1 is only for bob, so alice enters zone 2 alone.
    EXPECT_EQ(Kinds(Replay(set, EventOptions(), {here}, &bob, "bob")), "enter1 enter2");
    EXPECT_EQ(ZoneIdsText(bob.zones), "1,2");
    EXPECT_EQ(ParseZoneIds(ZoneIdsText(bob.zones)), bob.zones);

    // Zone 2 deleted while bob is in it: forgotten, no leave.
    ZoneSet later;
    BuildZoneSet({mine}, 2, &later);
    // Set by hand, as if the silence had already been reported. The next fix must then give "back"
    // at its own time and clear the flag.
    bob.silent = 1;
    Fix next = here;
    next.atMs = 200000;
    std::vector<Event> events = Replay(later, EventOptions(), {next}, &bob, "bob");
    EXPECT_EQ(Kinds(events), "back");
    EXPECT_EQ(events[0].atMs, 200000);
    EXPECT_EQ(bob.silent, 0);
    EXPECT_EQ(ZoneIdsText(bob.zones), "1");
    EXPECT_EQ(bob.lastMs, 200000);

    EventOptions options;
    options.silentAfterMs = 90000;
    Event silent = SilentEvent("bob", 200000, options);
    EXPECT_EQ(silent.kind, "silent");
    // The silence is dated to when it became due, 200000 + 90000, and carries no position because
    // no report caused it.
    EXPECT_EQ(silent.atMs, 290000);
    EXPECT_EQ(silent.hasFix, 0);
}

TEST(ZoneJson, ReadsWhatTheApiIsGivenAndRefusesTheRest) {
    JsonValue v;
    std::string error;
    ASSERT_EQ(ParseJson(R"( {"name":"D\u00e9p\"ot","n":-1.5e2,"a":[true,null],"e":{}} )", &v, &error), 1) << error;
    EXPECT_EQ(JsonMember(v, "name")->text, "D\xc3\xa9p\"ot");
    EXPECT_EQ(JsonMember(v, "n")->number, -150);
    EXPECT_EQ(JsonMember(v, "a")->items.size(), 2u);
    EXPECT_EQ(JsonMember(v, "missing"), nullptr);
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "\"\\x\"", "01x", "\"\\ud800\"", "[1] 2", "nul"}) {
        EXPECT_EQ(ParseJson(bad, &v, &error), 0) << bad;
    }
    // This is well-formed JSON, refused only for its depth of 100 arrays.
    EXPECT_EQ(ParseJson(std::string(100, '[') + std::string(100, ']'), &v, &error), 0);
    int every = 0;
    std::vector<std::string> logins;
    ASSERT_EQ(ParseLoginList(R"(["a","b"])", &every, &logins, &error), 1);
    EXPECT_EQ(every, 0);
    EXPECT_EQ(LoginListJson(logins), R"(["a","b"])");
    // A JSON null stands for every login, while an array names them one by one.
    ASSERT_EQ(ParseLoginList("null", &every, &logins, &error), 1);
    EXPECT_EQ(every, 1);
    EXPECT_EQ(ParseLoginList("[1]", &every, &logins, &error), 0);
    EXPECT_EQ(SplitLogins("a,,b,"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ZoneJsonNumber(0.1), "0.1");
    EXPECT_EQ(ZoneJsonString("a\"\n\x01"), "\"a\\\"\\n\\u0001\"");
}

}  // namespace
