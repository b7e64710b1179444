// `vestrel-server serve`: the report listener, the web page, until SIGTERM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/store/store.h"
#include "server/web/web.h"

struct ServeOptions {
    std::string listen = "0.0.0.0:80";
    StoreLocation store;     // sqlitePath defaulted by the command line
    int web = 1;             // 0 with --web none
    WebOptions webOptions;
    std::string runAsUser = "vestrel";  // dropped to when started as root
    int userGiven = 0;                  // --run-as was on the command line
    // 0: the process is not dumpable (no core file, no ptrace by its user),
    // since its memory holds passwords while they are checked.
    int allowCoreDumps = 0;
    // Where /metrics and /healthz are served (ADDR:PORT); empty: nowhere.
    std::string metricsListen;
    // Positions older than this many days are removed as the server runs;
    // 0 keeps them.
    int64_t keepDays = 0;
    // How reports become events: hysteresis, speed limit, silence.
    EventOptions events;
    std::string hookKey;  // --hook-key: where the hooks' secrets' key is (HookKeyPath)
};

// Runs until SIGTERM or SIGINT: reports in flight are finished and answered,
// then it returns 0; a start that fails says why on standard error and
// returns 1.
int RunServe(const ServeOptions& options);

// ---- serve's command line, which its configuration file follows ----
struct OptionSpec;
struct ParsedArgs;
struct ConfigSetting;
// Every option serve takes (but --config): the configuration file's keys.
extern const OptionSpec kServeOptions[];
extern const size_t kServeOptionCount;
// The options given, checked, into `options` (over its defaults); 0 with the
// message naming the option otherwise.
int ServeOptionsFromArgs(const ParsedArgs& parsed, ServeOptions* options, std::string* error);
// Reads the configuration file at `path` and checks every value as serve
// would; 0 with every "PATH:LINE: what is wrong" in `errors`.
int CheckServeConfig(const std::string& path, std::vector<ConfigSetting>* settings, std::vector<std::string>* errors);
