#include "server/commands/upkeep.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "server/accounts/accounts.h"
#include "text/clock.h"

struct Upkeep {
    Store* store = nullptr;
    int64_t periodMs = 0;
    std::mutex lock;
    std::condition_variable wake;
    int stopping = 0;  // under lock
    std::thread thread;
};

namespace {

const int64_t kUpkeepPeriodMs = 60 * 1000;

void RunUpkeep(Upkeep* upkeep) {
    int failing = 0;
    std::unique_lock<std::mutex> hold(upkeep->lock);
    while (!upkeep->stopping) {
        hold.unlock();
        std::string error;
        if (RemoveExpired(upkeep->store, WallClockMs(), kFailureWindowMs, nullptr, &error)) {
            failing = 0;
        } else if (!failing) {
            // Said once until it works again: a store that is down is
            // reported by the reports' own answers too.
            std::fprintf(stderr, "vestrel-server: removing expired sessions and login failures: %s\n",
                         error.c_str());
            failing = 1;
        }
        hold.lock();
        upkeep->wake.wait_for(hold, std::chrono::milliseconds(upkeep->periodMs),
                              [upkeep] { return upkeep->stopping != 0; });
    }
}

}  // namespace

int64_t UpkeepPeriodMs() {
    const char* text = std::getenv("VESTREL_SERVER_UPKEEP_MS");
    if (text == nullptr) return kUpkeepPeriodMs;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? value : kUpkeepPeriodMs;
}

Upkeep* StartUpkeep(Store* store, int64_t periodMs) {
    Upkeep* upkeep = new Upkeep;
    upkeep->store = store;
    upkeep->periodMs = periodMs;
    upkeep->thread = std::thread(RunUpkeep, upkeep);
    return upkeep;
}

void StopUpkeep(Upkeep* upkeep) {
    if (upkeep == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(upkeep->lock);
        upkeep->stopping = 1;
    }
    upkeep->wake.notify_one();
    upkeep->thread.join();
    delete upkeep;
}
