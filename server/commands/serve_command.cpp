// `vestrel-server serve`: its command line, read into ServeOptions for
// RunServe.

#include <cstdio>

#include "server/commands/commands.h"
#include "server/commands/serve.h"
#include "server/web/client_address.h"
#include "server/web/web.h"
#include "text/listen_address.h"

namespace {

const char kServeHelp[] =
    "Usage: vestrel-server serve [--listen ADDR:PORT] [--db PATH | --postgres URL]\n"
    "                            [--web ADDR:PORT|none] [--tiles URL|none]\n"
    "                            [--tiles-attribution TEXT] [--leaflet DIR]\n"
    "                            [--run-as USER] [--trusted-proxy ADDR[/BITS]]...\n"
    "                            [--allow-core-dumps] [--zone-hysteresis METRES]\n"
    "                            [--speed-limit KNOTS] [--silent-after SECONDS]\n"
    "                            [--hook-key FILE]\n"
    "Takes Vestrel's reports on --listen (default 0.0.0.0:80) and serves the map\n"
    "page on --web (default 127.0.0.1:8080; none for no page) until SIGTERM.\n"
    "\n"
    "  --db PATH       SQLite file (default $STATE_DIRECTORY/vestrel-server.db under\n"
    "                  the service, else ./vestrel-server.db)\n"
    "  --postgres URL  a PostgreSQL database instead (postgresql://...)\n"
    "  --tiles URL     the map's tile template, {z}/{x}/{y}; none draws a plain grid\n"
    "  --tiles-attribution TEXT   the tiles' credit line\n"
    "  --leaflet DIR   where leaflet.js and leaflet.css are (default\n"
    "                  /usr/share/javascript/leaflet, from libjs-leaflet)\n"
    "  --run-as USER   started as root: the Unix user to drop to (default vestrel;\n"
    "                  --user, its old name, is still taken)\n"
    "  --trusted-proxy ADDR[/BITS]   a proxy in front of the page (repeatable):\n"
    "                  its X-Forwarded-For names the client for the lock rule\n"
    "                  and the hash threads' share per address,\n"
    "                  and it has no per-address cap on connections\n"
    "  --allow-core-dumps   let a crash leave a core file (off: it may hold a\n"
    "                  password being checked)\n"
    "  --zone-hysteresis METRES   a device in a zone leaves it only when more than\n"
    "                  this far outside (default 25)\n"
    "  --speed-limit KNOTS   an overspeed event for any device above it, once per\n"
    "                  excursion (default: none; zones may have their own)\n"
    "  --silent-after SECONDS   a silent event for a device that has not reported\n"
    "                  for longer (default 90)\n"
    "  --hook-key FILE the key of the hooks' secrets, as given to vestrel-server hook\n"
    "                  (default PATH.hook-key beside the SQLite file, or\n"
    "                  /var/lib/vestrel/hook-key with --postgres)\n";

std::string FormatLimit(double value) { return std::to_string(static_cast<long long>(value)); }

int IsListenAddress(const std::string& text) {
    std::string host;
    int port = 0;
    return SplitListenAddress(text, &host, &port);
}

}  // namespace

int RunServeCommand(const std::vector<std::string>& args) {
    const std::string command = "serve";
    const OptionSpec specs[] = {kStoreOptions[0],
                                kStoreOptions[1],
                                {"--listen", 1},
                                {"--web", 1},
                                {"--tiles", 1},
                                {"--tiles-attribution", 1},
                                {"--run-as", 1, 0, "--user"},
                                {"--leaflet", 1},
                                {"--trusted-proxy", 1, 1},
                                {"--allow-core-dumps", 0},
                                {"--zone-hysteresis", 1},
                                {"--speed-limit", 1},
                                {"--silent-after", 1},
                                {"--hook-key", 1}};
    ParsedArgs parsed;
    if (!ParseArgs(command, args, specs, sizeof specs / sizeof specs[0], &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kServeHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);

    ServeOptions options;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &options.store, &error)) return UsageError(command, error);
    options.listen = OptionValue(parsed, "--listen", options.listen);
    if (!IsListenAddress(options.listen))
        return UsageError(command, "--listen is ADDR:PORT, such as 0.0.0.0:80 or [::]:80, not \"" +
                                       options.listen + "\"");
    const std::string web = OptionValue(parsed, "--web", options.webOptions.listen);
    if (web == "none") {
        options.web = 0;
    } else if (IsListenAddress(web)) {
        options.webOptions.listen = web;
    } else {
        return UsageError(command, "--web is ADDR:PORT or none, not \"" + web + "\"");
    }
    if (HasOption(parsed, "--tiles")) {
        const std::string tiles = OptionValue(parsed, "--tiles");
        std::string source;
        if (tiles != "none" && !TileSource(tiles, &source, nullptr))
            return UsageError(command, "--tiles is an http(s) URL with {z}, {x} and {y}, or none, not \"" + tiles + "\"");
        options.webOptions.tiles = tiles;
        // Another tile server's credit is not OpenStreetMap's.
        options.webOptions.tilesAttribution.clear();
    }
    options.webOptions.tilesAttribution = OptionValue(parsed, "--tiles-attribution", options.webOptions.tilesAttribution);
    options.webOptions.leafletDir = OptionValue(parsed, "--leaflet", options.webOptions.leafletDir);
    if (options.webOptions.leafletDir.empty()) return UsageError(command, "--leaflet needs a folder");
    for (const std::string& proxy : OptionValues(parsed, "--trusted-proxy")) {
        AddressRange range;
        if (!ParseAddressRange(proxy, &range))
            return UsageError(command, "--trusted-proxy is an address or a network (ADDR/BITS), not \"" + proxy + "\"");
        options.webOptions.trustedProxies.push_back(proxy);
    }
    options.userGiven = HasOption(parsed, "--run-as");
    options.runAsUser = OptionValue(parsed, "--run-as", options.runAsUser);
    if (options.runAsUser.empty()) return UsageError(command, "--run-as needs a user name");
    options.allowCoreDumps = HasOption(parsed, "--allow-core-dumps") ? 1 : 0;
    struct Number {
        const char* option;
        double low, high;
        double* value;
    };
    double hysteresis = options.events.hysteresisM, limit = options.events.speedLimitKn,
           silentAfter = options.events.silentAfterMs / 1000.0;
    const Number numbers[] = {{"--zone-hysteresis", 0, 100000, &hysteresis},
                              {"--speed-limit", 0, 10000, &limit},
                              {"--silent-after", 1, 86400 * 30, &silentAfter}};
    for (const Number& n : numbers) {
        if (!HasOption(parsed, n.option)) continue;
        const std::string text = OptionValue(parsed, n.option);
        double value = -1;
        if (!ParsePlainNumber(text, &value) || !(value >= n.low && value <= n.high)) {
            return UsageError(command, std::string(n.option) + " is a number from " + FormatLimit(n.low) + " to " +
                                           FormatLimit(n.high) + ", not \"" + text + "\"");
        }
        *n.value = value;
    }
    options.events.hysteresisM = hysteresis;
    options.events.speedLimitKn = limit;
    options.events.silentAfterMs = static_cast<int64_t>(silentAfter * 1000);
    options.hookKey = OptionValue(parsed, "--hook-key");
    return RunServe(options);
}
