// Zones as GeoJSON: what `zone add --polygon` and the web API are given, and
// the geometry text the store keeps.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "server/zones/json_value.h"
#include "server/zones/zones.h"

namespace {

// Returns 0 for use in a return statement; `error` may be null.
int Fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return 0;
}

// GeoJSON puts longitude first, the reverse of GeoPoint's fields. Items after the second, such as
// an altitude, are ignored.
int ReadPosition(const JsonValue& v, GeoPoint* p) {
    if (v.type != JsonValue::kArray || v.items.size() < 2 || v.items[0].type != JsonValue::kNumber ||
        v.items[1].type != JsonValue::kNumber) {
        return 0;
    }
    p->lon = v.items[0].number;
    p->lat = v.items[1].number;
    return 1;
}

// The geometry inside a Feature or a FeatureCollection of one.
const JsonValue* Geometry(const JsonValue& root, std::string* error) {
    const JsonValue* type = JsonMember(root, "type");
    if (!type || type->type != JsonValue::kString) {
        Fail(error, "the GeoJSON has no \"type\"");
        return nullptr;
    }
    if (type->text == "FeatureCollection") {
        const JsonValue* features = JsonMember(root, "features");
        if (!features || features->type != JsonValue::kArray || features->items.size() != 1) {
            Fail(error, "a FeatureCollection given as a zone holds exactly one feature");
            return nullptr;
        }
        // Unwraps one layer per call. The recursion ends because each call goes deeper into a tree
        // whose nesting ParseJson has limited.
        return Geometry(features->items[0], error);
    }
    if (type->text == "Feature") {
        const JsonValue* geometry = JsonMember(root, "geometry");
        if (!geometry) {
            Fail(error, "the Feature has no geometry");
            return nullptr;
        }
        return Geometry(*geometry, error);
    }
    // Any other type is returned as it is; ParseZoneGeometry decides whether it is one a zone can
    // have. The pointer leads into the parsed tree, which must outlive it.
    return &root;
}

std::string PointText(GeoPoint p) { return "[" + ZoneJsonNumber(p.lon) + "," + ZoneJsonNumber(p.lat) + "]"; }

}  // namespace

// JSON has no infinity or NaN, so these are written as null.
std::string ZoneJsonNumber(double value) {
    if (!std::isfinite(value)) return "null";
    char text[32];
    // Tries more digits until the text reads back as the same double: 13.4050001 fails with 6 to 8
    // digits and stops at 9. 17 digits are enough for any double, so the loop ends with an exact
    // text.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

// Escapes the quote, the backslash and control characters, which the reader rejects when bare.
// Bytes from 0x80 up pass unchanged, so UTF-8 text stays as it is.
std::string ZoneJsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

// Uses the same members that ParseZoneGeometry reads, so a stored circle can be parsed again.
std::string CircleGeometry(GeoPoint centre, double radiusM) {
    return "{\"type\":\"Point\",\"coordinates\":" + PointText(centre) + ",\"radius\":" + ZoneJsonNumber(radiusM) + "}";
}

// Parses, unwraps to the bare geometry, then builds a circle or a polygon. `canonical` may be null
// and is written only on success; it is built anew from the values read, so wrappers, properties
// and extra coordinates are dropped.
int ParseZoneGeometry(const std::string& json, ZoneShape* shape, std::string* canonical, std::string* error) {
    JsonValue root;
    if (!ParseJson(json, &root, error)) return 0;
    const JsonValue* geometry = Geometry(root, error);
    if (!geometry) return 0;
    const JsonValue* type = JsonMember(*geometry, "type");
    const JsonValue* coordinates = JsonMember(*geometry, "coordinates");
    if (!type || type->type != JsonValue::kString || !coordinates) {
        return Fail(error, "a zone's geometry has a \"type\" and \"coordinates\"");
    }
    if (type->text == "Point") {
        GeoPoint centre;
        const JsonValue* radius = JsonMember(*geometry, "radius");
        if (!ReadPosition(*coordinates, &centre)) return Fail(error, "a Point's coordinates are [longitude, latitude]");
        if (!radius || radius->type != JsonValue::kNumber) {
            return Fail(error, "a circle is a Point with \"radius\" in metres");
        }
        if (!MakeCircle(centre, radius->number, shape, error)) return 0;
        if (canonical) *canonical = CircleGeometry(centre, radius->number);
        return 1;
    }
    if (type->text != "Polygon") return Fail(error, "a zone is a Polygon or a Point with a radius, not " + type->text);
    if (coordinates->type != JsonValue::kArray || coordinates->items.size() != 1) {
        return Fail(error, "a zone's Polygon has one ring and no holes");
    }
    const JsonValue& ring = coordinates->items[0];
    if (ring.type != JsonValue::kArray) return Fail(error, "a Polygon's ring is an array of positions");
    std::vector<GeoPoint> vertices;
    for (const JsonValue& item : ring.items) {
        GeoPoint p;
        if (!ReadPosition(item, &p)) return Fail(error, "a Polygon's positions are [longitude, latitude]");
        vertices.push_back(p);
    }
    if (!MakePolygon(vertices, shape, error)) return 0;
    if (canonical) {
        std::string text = "{\"type\":\"Polygon\",\"coordinates\":[[";
        // The input ring may be open, but the stored one is closed: three distinct corners are
        // written as four positions. The test is exact, so a ring already closed gets no second
        // copy. This comes after MakePolygon, which is given the vertices as they were read.
        if (vertices.size() > 1 && (vertices.front().lat != vertices.back().lat ||
                                    vertices.front().lon != vertices.back().lon)) {
            vertices.push_back(vertices.front());
        }
        for (size_t i = 0; i < vertices.size(); ++i) text += (i ? "," : "") + PointText(vertices[i]);
        *canonical = text + "]]}";
    }
    return 1;
}

// Use the outputs only when 1 is returned: after an error `logins` may hold the entries before the
// bad one. An empty array is not the same as null: "[]" clears everyLogin and leaves no logins, so
// the zone applies to nobody.
int ParseLoginList(const std::string& json, int* everyLogin, std::vector<std::string>* logins, std::string* error) {
    logins->clear();
    *everyLogin = 1;
    // Empty text is not valid JSON, so it has to be caught before ParseJson.
    if (json.empty() || json == "null") return 1;
    JsonValue root;
    if (!ParseJson(json, &root, error)) return 0;
    if (root.type == JsonValue::kNull) return 1;
    if (root.type != JsonValue::kArray) return Fail(error, "a zone's logins are an array of strings or null");
    for (const JsonValue& item : root.items) {
        if (item.type != JsonValue::kString || item.text.empty()) {
            return Fail(error, "a zone's logins are an array of strings or null");
        }
        logins->push_back(item.text);
    }
    *everyLogin = 0;
    return 1;
}

// An empty list gives "[]", which reads back as no login at all; every login has to be expressed
// as null or empty text instead.
std::string LoginListJson(const std::vector<std::string>& logins) {
    std::string out = "[";
    for (size_t i = 0; i < logins.size(); ++i) out += (i ? "," : "") + ZoneJsonString(logins[i]);
    return out + "]";
}

// Empty pieces are dropped, so "a,,b" gives a and b, and empty text gives an empty list. Spaces
// are kept as part of a login.
std::vector<std::string> SplitLogins(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        // The last piece has no comma after it; treating the end of the text as one sets `start`
        // beyond the size and ends the loop.
        if (comma == std::string::npos) comma = text.size();
        std::string login = text.substr(start, comma - start);
        if (!login.empty()) out.push_back(login);
        start = comma + 1;
    }
    return out;
}
