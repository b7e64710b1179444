// Distances on a sphere of the Earth's mean radius. A polygon's edges are
// straight lines of longitude and latitude, as GeoJSON has them and as the
// map draws them; its longitudes are unwrapped from the first vertex, so a
// polygon across the 180th meridian is no special case, and one that goes
// round a pole is closed along the pole.
#include <algorithm>
#include <cmath>

#include "server/zones/zones.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180;

double Unwrap(double lon, double previous) {
    while (lon - previous > 180) lon -= 360;
    while (lon - previous < -180) lon += 360;
    return lon;
}

// 1 when the segments ab and cd cross (touching at an end counts).
double Cross(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

int SegmentsMeet(const GeoPoint& a, const GeoPoint& b, const GeoPoint& c, const GeoPoint& d) {
    double d1 = Cross(c.lon, c.lat, d.lon, d.lat, a.lon, a.lat);
    double d2 = Cross(c.lon, c.lat, d.lon, d.lat, b.lon, b.lat);
    double d3 = Cross(a.lon, a.lat, b.lon, b.lat, c.lon, c.lat);
    double d4 = Cross(a.lon, a.lat, b.lon, b.lat, d.lon, d.lat);
    if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return 1;
    auto on = [](const GeoPoint& p, const GeoPoint& q, const GeoPoint& r, double cross) {
        return cross == 0 && std::min(p.lon, q.lon) <= r.lon && r.lon <= std::max(p.lon, q.lon) &&
               std::min(p.lat, q.lat) <= r.lat && r.lat <= std::max(p.lat, q.lat);
    };
    return on(c, d, a, d1) || on(c, d, b, d2) || on(a, b, c, d3) || on(a, b, d, d4);
}

void Include(ZoneShape* shape, GeoPoint p) {
    shape->minLat = std::min(shape->minLat, p.lat);
    shape->maxLat = std::max(shape->maxLat, p.lat);
    shape->minLon = std::min(shape->minLon, p.lon);
    shape->maxLon = std::max(shape->maxLon, p.lon);
}

// The point's longitude moved by whole turns to within half a turn of `lon`.
double Near(double lon, double reference) { return Unwrap(lon, reference); }

double PolygonOutsideMetres(const ZoneShape& shape, GeoPoint p) {
    const std::vector<GeoPoint>& ring = shape.ring;
    const size_t n = ring.size();
    // Inside: a ray cast on the plane of longitudes and latitudes, with the
    // point's longitude in the ring's frame (for a ring round a pole, in the
    // turn that starts at its first vertex, closed along the pole).
    double lon = Near(p.lon, (shape.minLon + shape.maxLon) / 2);
    if (shape.aroundPole) {
        lon = ring[0].lon + std::fmod(std::fmod(p.lon - ring[0].lon, 360) + 360, 360);
        if (shape.aroundPole < 0 && lon > ring[0].lon) lon -= 360;
    }
    std::vector<GeoPoint> plane = ring;
    if (shape.aroundPole) {
        double pole = shape.minLat == -90 ? -90 : 90;
        double end = Unwrap(ring[0].lon, ring[n - 1].lon);
        plane.push_back(GeoPoint{ring[0].lat, end});
        plane.push_back(GeoPoint{pole, end});
        plane.push_back(GeoPoint{pole, ring[0].lon});
    }
    // The pole itself is a line on this plane: taken from just beside it.
    const double lat = std::max(-90 + 1e-9, std::min(90 - 1e-9, p.lat));
    int inside = 0;
    for (size_t i = 0, j = plane.size() - 1; i < plane.size(); j = i++) {
        const GeoPoint &a = plane[i], &b = plane[j];
        if ((a.lat > lat) != (b.lat > lat) && lon < (b.lon - a.lon) * (lat - a.lat) / (b.lat - a.lat) + a.lon) {
            inside = !inside;
        }
    }
    // The distance to the nearest edge, on a plane true to scale around the
    // point (only nearby edges matter; far ones are far on any plane). Each
    // edge is first brought within half a turn of the point.
    const double metres = kEarthRadiusM * kDegree;
    const double east = std::cos(p.lat * kDegree);
    double nearest = INFINITY;
    for (size_t i = 0; i < n; ++i) {
        GeoPoint a = ring[i];
        GeoPoint b = ring[(i + 1) % n];
        b.lon = Unwrap(b.lon, a.lon);
        double shift = Near((a.lon + b.lon) / 2, p.lon) - (a.lon + b.lon) / 2;
        double ax = (a.lon + shift - p.lon) * east * metres, ay = (a.lat - p.lat) * metres;
        double bx = (b.lon + shift - p.lon) * east * metres, by = (b.lat - p.lat) * metres;
        double dx = bx - ax, dy = by - ay;
        double length = dx * dx + dy * dy;
        double t = length > 0 ? std::max(0.0, std::min(1.0, -(ax * dx + ay * dy) / length)) : 0;
        nearest = std::min(nearest, std::hypot(ax + t * dx, ay + t * dy));
    }
    // Within a millimetre is on the edge, whichever side rounding put it.
    if (nearest < 0.001) return 0;
    return inside ? -nearest : nearest;
}

}  // namespace

double GreatCircleMetres(GeoPoint a, GeoPoint b) {
    double dlat = (b.lat - a.lat) * kDegree, dlon = (b.lon - a.lon) * kDegree;
    double h = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(a.lat * kDegree) * std::cos(b.lat * kDegree) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(h)));
}

double ZoneOutsideMetres(const ZoneShape& shape, GeoPoint p) {
    if (shape.circle) return GreatCircleMetres(shape.centre, p) - shape.radiusM;
    return PolygonOutsideMetres(shape, p);
}

int MakeCircle(GeoPoint centre, double radiusM, ZoneShape* shape, std::string* error) {
    if (!(centre.lat >= -90 && centre.lat <= 90 && centre.lon >= -180 && centre.lon <= 180)) {
        if (error) *error = "a circle's centre is a latitude in [-90, 90] and a longitude in [-180, 180]";
        return 0;
    }
    if (!(radiusM > 0 && radiusM <= 1000000)) {
        if (error) *error = "a circle's radius is more than 0 and at most 1,000,000 metres";
        return 0;
    }
    *shape = ZoneShape();
    shape->circle = 1;
    shape->centre = centre;
    shape->radiusM = radiusM;
    double dlat = radiusM / kEarthRadiusM / kDegree;
    shape->minLat = std::max(-90.0, centre.lat - dlat);
    shape->maxLat = std::min(90.0, centre.lat + dlat);
    if (centre.lat + dlat >= 90 || centre.lat - dlat <= -90) {
        shape->minLon = -180;
        shape->maxLon = 180;
    } else {
        double dlon = std::asin(std::min(1.0, std::sin(radiusM / kEarthRadiusM) / std::cos(centre.lat * kDegree))) /
                      kDegree;
        shape->minLon = centre.lon - dlon;
        shape->maxLon = centre.lon + dlon;
    }
    return 1;
}

int MakePolygon(const std::vector<GeoPoint>& vertices, ZoneShape* shape, std::string* error) {
    std::vector<GeoPoint> ring = vertices;
    if (ring.size() > 1 && ring.front().lat == ring.back().lat && ring.front().lon == ring.back().lon) ring.pop_back();
    if (ring.size() < 3 || ring.size() > static_cast<size_t>(kMaxPolygonVertices)) {
        if (error) *error = "a polygon has 3 to " + std::to_string(kMaxPolygonVertices) + " vertices";
        return 0;
    }
    for (size_t i = 0; i < ring.size(); ++i) {
        if (!(ring[i].lat >= -90 && ring[i].lat <= 90 && ring[i].lon >= -180 && ring[i].lon <= 180)) {
            if (error) *error = "a polygon's vertex is a longitude in [-180, 180] and a latitude in [-90, 90]";
            return 0;
        }
        if (i > 0) ring[i].lon = Unwrap(ring[i].lon, ring[i - 1].lon);
    }
    const size_t n = ring.size();
    // The closing edge's end, unwrapped against its start.
    GeoPoint closingEnd = ring[0];
    closingEnd.lon = Unwrap(ring[0].lon, ring[n - 1].lon);
    auto next = [&](size_t i) { return i + 1 < n ? ring[i + 1] : closingEnd; };
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = i + 1; j < n; ++j) {
            // Neighbouring edges share a vertex; only others may not meet.
            if (j == i + 1 || (i == 0 && j == n - 1)) continue;
            if (SegmentsMeet(ring[i], next(i), ring[j], next(j))) {
                if (error) *error = "the polygon's edges cross (it must be simple)";
                return 0;
            }
        }
    }
    *shape = ZoneShape();
    shape->ring = ring;
    shape->minLat = shape->maxLat = ring[0].lat;
    shape->minLon = shape->maxLon = ring[0].lon;
    for (const GeoPoint& v : ring) Include(shape, v);
    // The closing edge returns a whole turn away: the ring goes round a pole.
    double closing = closingEnd.lon - ring[0].lon;
    if (std::fabs(closing) > 180) {
        double meanLat = 0;
        for (const GeoPoint& v : ring) meanLat += v.lat;
        if (meanLat > 0) shape->maxLat = 90;
        else shape->minLat = -90;
        shape->minLon = -180;
        shape->maxLon = 180;
        shape->aroundPole = closing > 0 ? 1 : -1;
    }
    // A margin against rounding at the box's edges.
    shape->minLat = std::max(-90.0, shape->minLat - 0.001);
    shape->maxLat = std::min(90.0, shape->maxLat + 0.001);
    shape->minLon -= 0.001;
    shape->maxLon += 0.001;
    return 1;
}
