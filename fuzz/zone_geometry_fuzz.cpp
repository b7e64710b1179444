// A zone's geometry as a page or a file gives it (GeoJSON: a Polygon, a
// Point with a radius, a Feature or a FeatureCollection of one), and a
// login list. Whatever is taken must read back the same from its stored
// text, and its distance from a few points must be a number; nothing may
// crash or read out of bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/zones/zones.h"

namespace {

void Fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "zone geometry: %s\n---\n%s\n---\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    ZoneShape shape;
    std::string canonical, error;
    if (ParseZoneGeometry(text, &shape, &canonical, &error)) {
        ZoneShape again;
        std::string canonicalAgain;
        if (!ParseZoneGeometry(canonical, &again, &canonicalAgain, &error))
            Fail("its stored text is refused", canonical);
        if (canonicalAgain != canonical) Fail("its stored text reads back otherwise", canonical);
        if (again.circle != shape.circle || again.ring.size() != shape.ring.size())
            Fail("its stored text is another shape", canonical);
        const GeoPoint probes[] = {{0, 0}, {89.9, 179.9}, {-89.9, -179.9}, {shape.minLat, shape.minLon}};
        for (const GeoPoint& p : probes) {
            if (std::isnan(ZoneOutsideMetres(shape, p))) Fail("a distance is not a number", canonical);
        }
    }

    int every = 0;
    std::vector<std::string> logins;
    if (ParseLoginList(text, &every, &logins, &error) && !every) {
        std::vector<std::string> again;
        int everyAgain = 0;
        if (!ParseLoginList(LoginListJson(logins), &everyAgain, &again, &error) || everyAgain || again != logins)
            Fail("a login list does not read back the same", text);
    }
    return 0;
}
