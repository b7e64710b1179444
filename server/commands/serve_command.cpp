// `vestrel-server serve`: its command line, read into ServeOptions for
// RunServe.

#include <cstdio>

#include "server/commands/commands.h"
#include "server/commands/config_file.h"
#include "server/commands/serve.h"
#include "server/web/client_address.h"
#include "server/web/web.h"
#include "text/listen_address.h"

namespace {

// Turns the command line, and the configuration file it may name, into one checked ServeOptions
// and hands that to RunServe. Command line and file share one option table and one checker,
// ServeOptionsFromArgs, so a value is judged alike wherever it was written. The file's values are
// checked one by one, then together, then merged into the parsed command line and checked once
// more with it. The first wrong option on the command line ends the start, while errors in the
// file are gathered and printed together.
const char kServeHelp[] =
    "Usage: vestrel-server serve [--config FILE] [--listen ADDR:PORT] [--db PATH | --postgres URL]\n"
    "                            [--web ADDR:PORT|none] [--tiles URL|none]\n"
    "                            [--tiles-attribution TEXT] [--leaflet DIR]\n"
    "                            [--run-as USER] [--trusted-proxy ADDR[/BITS]]...\n"
    "                            [--allow-core-dumps] [--metrics ADDR:PORT]\n"
    "                            [--keep-days N] [--zone-hysteresis METRES]\n"
    "                            [--speed-limit KNOTS] [--silent-after SECONDS]\n"
    "                            [--hook-key FILE]\n"
    "Takes Vestrel's reports on --listen (default 0.0.0.0:80) and serves the map\n"
    "page on --web (default 127.0.0.1:8080; none for no page) until SIGTERM.\n"
    "\n"
    "  --config FILE   read these options from FILE too, one `key = value` a line\n"
    "                  (listen = 0.0.0.0:80); the command line wins over it, and\n"
    "                  vestrel-server check-config tells what is wrong in it\n"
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
    "  --metrics ADDR:PORT   serve /metrics (Prometheus) and /healthz there, with\n"
    "                  no login: give a private address (default: no metrics)\n"
    "  --keep-days N   remove positions older than N days as the server runs\n"
    "                  (default: keep them all)\n"
    "  --zone-hysteresis METRES   a device in a zone leaves it only when more than\n"
    "                  this far outside (default 25)\n"
    "  --speed-limit KNOTS   an overspeed event for any device above it, once per\n"
    "                  excursion (default: none; zones may have their own)\n"
    "  --silent-after SECONDS   a silent event for a device that has not reported\n"
    "                  for longer (default 90)\n"
    "  --hook-key FILE the key of the hooks' secrets, as given to vestrel-server hook\n"
    "                  (default PATH.hook-key beside the SQLite file, or\n"
    "                  /var/lib/vestrel/hook-key with --postgres)\n";

// Drops the fraction, so that a limit reads 100000 in a message and not 100000.000000; the limits
// passed in are whole numbers.
std::string FormatLimit(double value) { return std::to_string(static_cast<long long>(value)); }

// The host and port are split off only to see that they can be; callers keep the text itself.
int IsListenAddress(const std::string& text) {
    std::string host;
    int port = 0;
    return SplitListenAddress(text, &host, &port);
}

// A hundred years: far beyond any retention, and no overflow in milliseconds.
const int64_t kMaxKeepDays = 36500;

// Takes digits alone, so a sign, a space or a decimal point is refused. The cap of five characters
// comes before the loop and keeps the value at 99999 or less, so the sum cannot overflow; 36501
// gets through the loop and falls to the range check. `days` is written only on success.
int ParseKeepDays(const std::string& text, int64_t* days) {
    if (text.empty() || text.size() > 5) return 0;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    // Zero is refused although keepDays = 0 means keeping everything: that is had by leaving the
    // option out.
    if (value < 1 || value > kMaxKeepDays) return 0;
    *days = value;
    return 1;
}

}  // namespace

// The first number is 1 for an option that takes a value and 0 for a bare flag; the second is 1
// for the one that may be repeated, and the last field is an older name still taken. An option
// added here becomes a configuration file key too, and needs its reading in ServeOptionsFromArgs.
// --config is absent, so a file cannot name another file; RunServeCommand adds it for the command
// line.
const OptionSpec kServeOptions[] = {kStoreOptions[0],
                                    kStoreOptions[1],
                                    {"--listen", 1},
                                    {"--web", 1},
                                    {"--tiles", 1},
                                    {"--tiles-attribution", 1},
                                    {"--run-as", 1, 0, "--user"},
                                    {"--leaflet", 1},
                                    {"--trusted-proxy", 1, 1},
                                    {"--allow-core-dumps", 0},
                                    {"--metrics", 1},
                                    {"--keep-days", 1},
                                    {"--zone-hysteresis", 1},
                                    {"--speed-limit", 1},
                                    {"--silent-after", 1},
                                    {"--hook-key", 1}};
const size_t kServeOptionCount = sizeof kServeOptions / sizeof kServeOptions[0];

// What `options` holds on entry serves as the defaults. Work stops at the first wrong option,
// leaving `options` partly filled, so it must not be used after a 0. Callers pass a fresh one,
// since trusted proxies are appended to the list already there.
int ServeOptionsFromArgs(const ParsedArgs& parsed, ServeOptions* options, std::string* error) {
    if (!StoreLocationFromArgs(parsed, &options->store, error)) return 0;
    options->listen = OptionValue(parsed, "--listen", options->listen);
    if (!IsListenAddress(options->listen)) {
        *error = "--listen is ADDR:PORT, such as 0.0.0.0:80 or [::]:80, not \"" + options->listen + "\"";
        return 0;
    }
    const std::string web = OptionValue(parsed, "--web", options->webOptions.listen);
    // With none, only the flag is cleared; webOptions.listen keeps its default address, so `web`
    // has to be looked at first.
    if (web == "none") {
        options->web = 0;
    } else if (IsListenAddress(web)) {
        options->webOptions.listen = web;
    } else {
        *error = "--web is ADDR:PORT or none, not \"" + web + "\"";
        return 0;
    }
    if (HasOption(parsed, "--tiles")) {
        const std::string tiles = OptionValue(parsed, "--tiles");
        std::string source;
        // TileSource is called just for its verdict and `source` is dropped. The word none skips
        // it and is stored as it stands.
        if (tiles != "none" && !TileSource(tiles, &source, nullptr)) {
            *error = "--tiles is an http(s) URL with {z}, {x} and {y}, or none, not \"" + tiles + "\"";
            return 0;
        }
        options->webOptions.tiles = tiles;
        // Another tile server's credit is not OpenStreetMap's.
        options->webOptions.tilesAttribution.clear();
    }
    // Has to follow the block above: with --tiles alone the fallback read here is already cleared
    // and the credit ends up empty, while a credit given explicitly still wins. Without --tiles
    // the default credit stays.
    options->webOptions.tilesAttribution =
        OptionValue(parsed, "--tiles-attribution", options->webOptions.tilesAttribution);
    options->webOptions.leafletDir = OptionValue(parsed, "--leaflet", options->webOptions.leafletDir);
    if (options->webOptions.leafletDir.empty()) {
        *error = "--leaflet needs a folder";
        return 0;
    }
    for (const std::string& proxy : OptionValues(parsed, "--trusted-proxy")) {
        // Parsed as a check only; the list keeps the text as given.
        AddressRange range;
        if (!ParseAddressRange(proxy, &range)) {
            *error = "--trusted-proxy is an address or a network (ADDR/BITS), not \"" + proxy + "\"";
            return 0;
        }
        options->webOptions.trustedProxies.push_back(proxy);
    }
    // Checked only when given, because the default is empty, which stands for no metrics and is no
    // address.
    if (HasOption(parsed, "--metrics")) {
        options->metricsListen = OptionValue(parsed, "--metrics");
        if (!IsListenAddress(options->metricsListen)) {
            *error = "--metrics is ADDR:PORT, such as 127.0.0.1:9464, not \"" + options->metricsListen + "\"";
            return 0;
        }
    }
    if (HasOption(parsed, "--keep-days")) {
        const std::string days = OptionValue(parsed, "--keep-days");
        if (!ParseKeepDays(days, &options->keepDays)) {
            *error = "--keep-days is a whole number of days from 1 to " + std::to_string(kMaxKeepDays) + ", not \"" +
                     days + "\"";
            return 0;
        }
    }
    struct Number {
        const char* option;
        double low, high;
        double* value;
    };
    // The locals start from the defaults, so an option not given writes its own default back. The
    // silence time is handled in seconds here and kept in milliseconds: 90000 becomes 90 and then
    // 90000 again.
    double hysteresis = options->events.hysteresisM, limit = options->events.speedLimitKn,
           silentAfter = options->events.silentAfterMs / 1000.0;
    // Both bounds are allowed values. The last upper bound is 2592000 seconds, thirty days.
    const Number numbers[] = {{"--zone-hysteresis", 0, 100000, &hysteresis},
                              {"--speed-limit", 0, 10000, &limit},
                              {"--silent-after", 1, 86400 * 30, &silentAfter}};
    for (const Number& n : numbers) {
        if (!HasOption(parsed, n.option)) continue;
        const std::string text = OptionValue(parsed, n.option);
        double value = -1;
        // Written as a negated "within range" so that a NaN, for which both comparisons are false,
        // would be refused too.
        if (!ParsePlainNumber(text, &value) || !(value >= n.low && value <= n.high)) {
            *error = std::string(n.option) + " is a number from " + FormatLimit(n.low) + " to " + FormatLimit(n.high) +
                     ", not \"" + text + "\"";
            return 0;
        }
        *n.value = value;
    }
    options->events.hysteresisM = hysteresis;
    options->events.speedLimitKn = limit;
    // The 64-bit type matters: the longest silence allowed is 2592000000 ms, more than a signed
    // 32-bit integer holds. A value of 2.5 seconds gives 2500, and anything finer than a
    // millisecond is cut off.
    options->events.silentAfterMs = static_cast<int64_t>(silentAfter * 1000);
    // Kept apart from the name, since a given "vestrel" looks the same as the default.
    options->userGiven = HasOption(parsed, "--run-as");
    options->runAsUser = OptionValue(parsed, "--run-as", options->runAsUser);
    if (options->runAsUser.empty()) {
        *error = "--run-as needs a user name";
        return 0;
    }
    options->allowCoreDumps = HasOption(parsed, "--allow-core-dumps") ? 1 : 0;
    options->hookKey = OptionValue(parsed, "--hook-key");
    return 1;
}

namespace {

// One value by serve's own check, alone, so that its message can name the
// line it is on.
int CheckServeValue(const ConfigSetting& setting, std::string* reason) {
    // With a single setting in the list every other option stays at its default, so a complaint is
    // about this one. The filled options are thrown away; only the verdict and the message count.
    ParsedArgs one;
    one.options.emplace_back(setting.option, setting.value);
    ServeOptions options;
    return ServeOptionsFromArgs(one, &options, reason);
}

}  // namespace

int CheckServeConfig(const std::string& path, std::vector<ConfigSetting>* settings, std::vector<std::string>* errors) {
    // A bad line ends the check here, so the joint check below sees only values that passed alone.
    if (!ReadConfigFile(path, kServeOptions, kServeOptionCount, CheckServeValue, settings, errors)) return 0;
    // Then together (db and postgres both given, say).
    ParsedArgs all;
    MergeConfigSettings(*settings, &all);
    ServeOptions options;
    std::string error;
    // A clash between settings belongs to no single line, so the message carries the path only.
    if (!ServeOptionsFromArgs(all, &options, &error)) errors->push_back(path + ": " + error);
    // The result is read from the list, so `errors` must come in empty.
    return errors->empty() ? 1 : 0;
}

int RunServeCommand(const std::vector<std::string>& args) {
    const std::string command = "serve";
    std::vector<OptionSpec> specs(kServeOptions, kServeOptions + kServeOptionCount);
    specs.push_back({"--config", 1});
    ParsedArgs parsed;
    if (!ParseArgs(command, args, specs.data(), specs.size(), &parsed)) return kExitUsage;
    // Help comes before the check for stray words and before the file is read, so a broken file
    // does not hide it.
    if (parsed.help) {
        std::fputs(kServeHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);
    if (HasOption(parsed, "--config")) {
        std::vector<ConfigSetting> settings;
        std::vector<std::string> errors;
        // The file is checked by itself first, so a wrong value in it stops the start even when
        // the command line gives the same option.
        if (!CheckServeConfig(OptionValue(parsed, "--config"), &settings, &errors)) {
            for (const std::string& error : errors) std::fprintf(stderr, "vestrel-server serve: %s\n", error.c_str());
            return kExitUsage;
        }
        MergeConfigSettings(settings, &parsed);
    }

    ServeOptions options;
    std::string error;
    // Checked again after the merge, as a clash between an option in the file and one on the
    // command line shows only here.
    if (!ServeOptionsFromArgs(parsed, &options, &error)) return UsageError(command, error);
    return RunServe(options);
}
