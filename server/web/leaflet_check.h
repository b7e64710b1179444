// The map page draws with Leaflet, served from a folder of the system's
// (Debian's libjs-leaflet by default). Without it the page cannot draw a
// map, so the server says so when it starts.
#pragma once

#include <string>
#include <vector>

// The files the page loads from `leafletDir` that are not there as
// readable files: "leaflet.js", "leaflet.css"; empty when both are.
std::vector<std::string> MissingLeafletFiles(const std::string& leafletDir);
