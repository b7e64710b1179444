/*
 * Runs a periodic thread that has the store mark silent devices, reporting a failure once until a
 * pass works again.
 */
#include "server/commands/silence_watch.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "server/commands/upkeep.h"
#include "text/clock.h"

struct SilenceWatch {
    Store* store = nullptr;
    int failing = 0;  // the thread's own
    PeriodicThread* thread = nullptr;
};

namespace {

void SilencePass(void* context) {
    SilenceWatch* watch = static_cast<SilenceWatch*>(context);
    std::vector<Event> marked;
    std::string error;
    if (MarkSilent(watch->store, WallClockMs(), &marked, &error)) {
        watch->failing = 0;
    } else if (!watch->failing) {
        // Once until it works again, as the upkeep does.
        std::fprintf(stderr, "vestrel-server: looking for silent devices: %s\n", error.c_str());
        watch->failing = 1;
    }
}

}  // namespace

int64_t SilencePassMs(int64_t silentAfterMs) {
    // For example, 90 s gives 9000 ms, cut to 5000; 20 s gives 2000; 1 s gives 100, raised to 200.
    return std::max<int64_t>(200, std::min<int64_t>(5000, silentAfterMs / 10));
}

SilenceWatch* StartSilenceWatch(Store* store, int64_t silentAfterMs) {
    SilenceWatch* watch = new SilenceWatch;
    watch->store = store;
    watch->thread = StartPeriodicThread(SilencePassMs(silentAfterMs), 0, SilencePass, watch);
    return watch;
}

void StopSilenceWatch(SilenceWatch* watch) {
    if (watch == nullptr) return;
    // The thread goes first, because its passes use `watch` until it has ended.
    StopPeriodicThread(watch->thread);
    delete watch;
}
