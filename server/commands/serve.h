// `vestrel-server serve`: the report listener, the web page, until SIGTERM.
#pragma once

#include <cstdint>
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
    // Where /metrics and /healthz are served (ADDR:PORT); empty: nowhere.
    std::string metricsListen;
    // Positions older than this many days are removed as the server runs;
    // 0 keeps them.
    int64_t keepDays = 0;
};

// Runs until SIGTERM or SIGINT: reports in flight are finished and answered,
// then it returns 0; a start that fails says why on standard error and
// returns 1.
int RunServe(const ServeOptions& options);
