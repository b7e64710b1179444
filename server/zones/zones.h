// Zones and the events a device's reports give: the geometry (circles and
// simple polygons on the sphere), an index of the zones' bounding boxes, and
// the decision of enter, leave, overspeed and back for one report against a
// device's state. Pure functions over values: the store reads and writes the
// state in the transaction that stores the report and calls in here.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct GeoPoint {
    double lat = 0;
    double lon = 0;
};

// A zone's shape. Polygon rings are kept with longitudes unwrapped (each
// vertex within 180 degrees of the one before), so a ring across the 180th
// meridian runs past 180 or below -180 instead of jumping.
struct ZoneShape {
    int circle = 0;
    GeoPoint centre;
    double radiusM = 0;
    std::vector<GeoPoint> ring;  // open: the first vertex is not repeated
    int aroundPole = 0;          // 1 or -1: the ring goes round a pole east- or westward
    // The bounding box; maxLon may exceed 180 (or minLon be below -180) for
    // a shape across the 180th meridian, and a circle over a pole spans
    // every longitude.
    double minLat = 0, maxLat = 0, minLon = 0, maxLon = 0;
};

constexpr int kMaxPolygonVertices = 1000;
constexpr double kEarthRadiusM = 6371008.8;

struct Zone {
    int64_t id = 0;
    std::string name;
    ZoneShape shape;
    std::string geometry;             // the GeoJSON geometry as stored
    int everyLogin = 1;               // else only `logins`
    std::vector<std::string> logins;
    double speedLimitKn = 0;          // 0: none
    int64_t createdMs = 0;
};

// One event as stored. zoneId 0: none (silent, back, the global overspeed);
// hasFix 0: no position (silent).
struct Event {
    int64_t id = 0;
    std::string login;
    std::string kind;  // enter, leave, silent, back, overspeed
    int64_t zoneId = 0;
    std::string zoneName;
    int64_t atMs = 0;
    int hasFix = 0;
    double latitude = 0;
    double longitude = 0;
    double speed = 0;
    int64_t positionId = 0;
};

struct EventOptions {
    double hysteresisM = 25;      // leave only when this far outside
    double speedLimitKn = 0;      // for every device; 0: off
    int64_t silentAfterMs = 90000;
    // A report received before its device's silence began but stored after
    // the sweep looked (a slow commit, another instance's) would make the
    // silence a false one: the sweep waits this much longer.
    int64_t silenceSlackMs = 5000;
};

// What is kept of a device between its reports.
struct DeviceState {
    int known = 0;                // 0: never reported
    int64_t lastMs = 0;
    int silent = 0;
    int overspeed = 0;            // inside an overspeed excursion
    std::vector<int64_t> zones;   // the zones it is in, ascending ids
};

// One stored report, as the decision needs it.
struct Fix {
    int64_t positionId = 0;
    int64_t atMs = 0;
    double lat = 0;
    double lon = 0;
    double speed = 0;  // knots
};

// ---- Geometry ----
double GreatCircleMetres(GeoPoint a, GeoPoint b);
// Metres from `p` to the shape's edge: 0 or less inside (on the edge is
// inside), the distance to the nearest edge outside.
double ZoneOutsideMetres(const ZoneShape& shape, GeoPoint p);
int MakeCircle(GeoPoint centre, double radiusM, ZoneShape* shape, std::string* error);
// `vertices` as GeoJSON gives them (the ring closed or not); a simple
// polygon of 3 to kMaxPolygonVertices vertices.
int MakePolygon(const std::vector<GeoPoint>& vertices, ZoneShape* shape, std::string* error);

// ---- GeoJSON ----
// A geometry: a Polygon (its outer ring), or a Point with "radius" in
// metres for a circle; also a Feature or a FeatureCollection of one feature
// holding one. `canonical` gets the geometry as it is stored.
int ParseZoneGeometry(const std::string& json, ZoneShape* shape, std::string* canonical, std::string* error);
// The stored geometry text of a circle.
std::string CircleGeometry(GeoPoint centre, double radiusM);
// A JSON array of logins; "null" or empty text is every login.
int ParseLoginList(const std::string& json, int* everyLogin, std::vector<std::string>* logins, std::string* error);
std::string LoginListJson(const std::vector<std::string>& logins);
// "a,b" from the command line.
std::vector<std::string> SplitLogins(const std::string& text);
// JSON string literal of `text` (quotes included).
std::string ZoneJsonString(const std::string& text);
// A number as JSON writes it (shortest text that reads back the same).
std::string ZoneJsonNumber(double value);

// ---- The index and the decision ----
// The zones of one version of the zones table, with a grid over their
// bounding boxes so that a report is tested only against the zones whose
// box holds it.
struct ZoneSet {
    int64_t version = -1;
    std::vector<Zone> zones;
    std::unordered_map<int64_t, std::vector<int>> cells;  // grid cell -> indexes into zones
    std::vector<int> wide;                                // zones too large for the grid
    std::unordered_map<int64_t, int> byId;
};
void BuildZoneSet(std::vector<Zone> zones, int64_t version, ZoneSet* set);
// Indexes of the zones whose bounding box holds `p`.
void ZoneCandidates(const ZoneSet& set, GeoPoint p, std::vector<int>* out);

// Decides the events of one stored report and updates `state`; events are
// appended to `out` in the order they happened (back, leave, enter,
// overspeed), each with login, kind, zone, time and position.
void DecideEvents(const ZoneSet& set, const EventOptions& options, const std::string& login, const Fix& fix,
                  DeviceState* state, std::vector<Event>* out);

// The silent event of a device whose last report was at `lastMs`.
Event SilentEvent(const std::string& login, int64_t lastMs, const EventOptions& options);

// The state's zones as stored ("3,17") and back.
std::string ZoneIdsText(const std::vector<int64_t>& ids);
std::vector<int64_t> ParseZoneIds(const std::string& text);
