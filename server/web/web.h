// The web page and its JSON API, on a listen address of their own.
#pragma once

#include <string>

#include "server/store/store.h"

struct WebOptions {
    std::string listen = "127.0.0.1:8080";
    // Tile URL template ({z}/{x}/{y}) and its attribution; "none" draws a
    // plain grid, so the page works without the internet.
    std::string tiles = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
    std::string tilesAttribution = "&copy; OpenStreetMap contributors";
    std::string leafletDir = "/usr/share/javascript/leaflet";
};

struct WebServer;

// Listens and serves from threads of its own; null (and error) when the
// address cannot be had.
WebServer* StartWeb(Store* store, const WebOptions& options, std::string* error);
// The port listened on (the one the system chose when the address gave 0).
int WebListenPort(WebServer* web);
// Ends open live streams and stops listening.
void StopWeb(WebServer* web);
