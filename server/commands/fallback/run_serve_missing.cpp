// Built only while the report listener (commands/serve.cpp) is not in the
// tree: `serve` says so instead of the program failing to link.
#include <cstdio>

#include "server/commands/serve.h"

int RunServe(const ServeOptions&) {
    std::fputs("vestrel-server serve: this build has no report listener\n", stderr);
    return 1;
}
