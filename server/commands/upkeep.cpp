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

struct PeriodicThread {
    int64_t periodMs = 0;
    int atOnce = 0;
    void (*pass)(void* context) = nullptr;
    void* context = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    int stopping = 0;  // under lock
    std::thread thread;
};

struct Upkeep {
    Store* store = nullptr;
    int failing = 0;  // the upkeep thread's own
    PeriodicThread* thread = nullptr;
};

namespace {

const int64_t kUpkeepPeriodMs = 60 * 1000;

void RunPeriodic(PeriodicThread* periodic) {
    std::unique_lock<std::mutex> hold(periodic->lock);
    int first = 1;
    while (!periodic->stopping) {
        if (!first || !periodic->atOnce) {
            periodic->wake.wait_for(hold, std::chrono::milliseconds(periodic->periodMs),
                                    [periodic] { return periodic->stopping != 0; });
            if (periodic->stopping) break;
        }
        first = 0;
        hold.unlock();
        periodic->pass(periodic->context);
        hold.lock();
    }
}

void UpkeepPass(void* context) {
    Upkeep* upkeep = static_cast<Upkeep*>(context);
    std::string error;
    if (RemoveExpired(upkeep->store, WallClockMs(), kFailureWindowMs, nullptr, &error)) {
        upkeep->failing = 0;
    } else if (!upkeep->failing) {
        // Said once until it works again: a store that is down is
        // reported by the reports' own answers too.
        std::fprintf(stderr, "vestrel-server: removing expired sessions and login failures: %s\n", error.c_str());
        upkeep->failing = 1;
    }
}

}  // namespace

PeriodicThread* StartPeriodicThread(int64_t periodMs, int atOnce, void (*pass)(void* context), void* context) {
    PeriodicThread* periodic = new PeriodicThread;
    periodic->periodMs = periodMs;
    periodic->atOnce = atOnce;
    periodic->pass = pass;
    periodic->context = context;
    periodic->thread = std::thread(RunPeriodic, periodic);
    return periodic;
}

void StopPeriodicThread(PeriodicThread* periodic) {
    if (periodic == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(periodic->lock);
        periodic->stopping = 1;
    }
    periodic->wake.notify_one();
    periodic->thread.join();
    delete periodic;
}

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
    upkeep->thread = StartPeriodicThread(periodMs, 1, UpkeepPass, upkeep);
    return upkeep;
}

void StopUpkeep(Upkeep* upkeep) {
    if (upkeep == nullptr) return;
    StopPeriodicThread(upkeep->thread);
    delete upkeep;
}
