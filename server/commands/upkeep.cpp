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
    int64_t keepDays = 0;
    std::mutex lock;
    std::condition_variable wake;
    int stopping = 0;  // under lock
    std::thread thread;
};

namespace {

const int64_t kUpkeepPeriodMs = 60 * 1000;
const int64_t kDayMs = 24LL * 60 * 60 * 1000;

// Removes the positions older than the retention, a batch at a time with a
// pause after each, until none is left or the server stops; 0 with `error`
// when the store failed. `hold` is held on entry and on return.
int PurgeOldPositions(Upkeep* upkeep, std::unique_lock<std::mutex>& hold, int64_t* removed, std::string* error) {
    const int64_t beforeMs = WallClockMs() - upkeep->keepDays * kDayMs;
    *removed = 0;
    while (!upkeep->stopping) {
        hold.unlock();
        int64_t batch = 0;
        const int ok = PurgeOldestPositions(upkeep->store, beforeMs, kRetentionBatch, &batch, error);
        hold.lock();
        if (!ok) return 0;
        *removed += batch;
        if (batch < kRetentionBatch) break;
        upkeep->wake.wait_for(hold, std::chrono::milliseconds(kRetentionPauseMs),
                              [upkeep] { return upkeep->stopping != 0; });
    }
    return 1;
}

void RunUpkeep(Upkeep* upkeep) {
    int failing = 0;
    int purgeFailing = 0;
    std::unique_lock<std::mutex> hold(upkeep->lock);
    while (!upkeep->stopping) {
        if (upkeep->keepDays > 0) {
            int64_t removed = 0;
            std::string error;
            if (!PurgeOldPositions(upkeep, hold, &removed, &error)) {
                if (!purgeFailing)
                    std::fprintf(stderr, "vestrel-server: removing positions older than %lld days: %s\n",
                                 static_cast<long long>(upkeep->keepDays), error.c_str());
                purgeFailing = 1;
            } else {
                purgeFailing = 0;
            }
            if (removed > 0)
                std::fprintf(stderr, "vestrel-server: removed %lld position%s older than %lld days\n",
                             static_cast<long long>(removed), removed == 1 ? "" : "s",
                             static_cast<long long>(upkeep->keepDays));
        }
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

Upkeep* StartUpkeep(Store* store, int64_t periodMs, int64_t keepDays) {
    Upkeep* upkeep = new Upkeep;
    upkeep->store = store;
    upkeep->periodMs = periodMs;
    upkeep->keepDays = keepDays;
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
