// `vestrel-server serve`: the report listener, the web page, until SIGTERM.
#pragma once

#include <string>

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
    // How reports become events: hysteresis, speed limit, silence.
    EventOptions events;
    std::string hookKey;  // --hook-key: where the hooks' secrets' key is (HookKeyPath)
};

// Runs until SIGTERM or SIGINT: reports in flight are finished and answered,
// then it returns 0; a start that fails says why on standard error and
// returns 1.
int RunServe(const ServeOptions& options);
