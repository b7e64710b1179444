// The web page and its JSON API, on a listen address of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/store/store.h"

struct LoginPool;

struct WebOptions {
    std::string listen = "127.0.0.1:8080";
    // Tile URL template ({z}/{x}/{y}) and its attribution; "none" draws a
    // plain grid, so the page works without the internet.
    std::string tiles = "https://tile.openstreetmap.org/{z}/{x}/{y}.png";
    std::string tilesAttribution = "&copy; OpenStreetMap contributors";
    std::string leafletDir = "/usr/share/javascript/leaflet";
    // Proxies (addresses or networks, "10.0.0.0/8", "::1") whose
    // X-Forwarded-For names the client for the lock rule and the login
    // pool's share per address.
    std::vector<std::string> trustedProxies;
    // A request's head and body must have come whole this long after its
    // first byte could be sent (and an idle connection is closed then).
    int64_t requestTimeoutMs = 10000;
    // Connections held at once; when all are taken, the oldest one still
    // sending its request makes room.
    int maxConnections = 4096;
    // Connections still sending their request from one address group (an
    // IPv4 address, an IPv6 /64, as for the lock rule); a trusted proxy has
    // no such cap.
    int readingPerAddress = 64;
    int workerThreads = 4;  // for the handlers that wait on the store
    // A socket bound and listening already (OpenWebListenSocket, before
    // privileges were dropped); -1 to bind `listen` in StartWeb. Owned by
    // the web server from then on.
    int listenFd = -1;
    // 1 for the metrics address: /metrics and /healthz, nothing else, and
    // no live streams.
    int metricsOnly = 0;
};

// Binds a listening socket to `listen` (ADDRESS:PORT, a name or a number);
// the port may be 0 (any free one).
int OpenWebListenSocket(const std::string& listen, int* fd, std::string* error);

// Checks a tile template (an http(s) URL with {z}, {x} and {y}, its host one
// a browser's content security policy can name) and gives that policy's
// source for it: scheme and host, a "{s}" subdomain as a wildcard.
int TileSource(const std::string& tiles, std::string* source, std::string* error);

struct WebServer;

// Listens and serves from threads of its own; web logins are checked on
// `logins`. Null (and error) when the address cannot be had.
WebServer* StartWeb(Store* store, LoginPool* logins, const WebOptions& options, std::string* error);
// The port listened on (the one the system chose when the address gave 0).
int WebListenPort(WebServer* web);
// Ends open live streams and stops listening.
void StopWeb(WebServer* web);
