/*
 * Calls a pass function again and again on a thread of its own, and uses that to delete expired
 * rows and old positions from a store. RunPeriodic holds the lock except while a pass runs, so a
 * stop can be asked for at any moment; the stopping flag and the condition variable are shared by
 * the loop, PeriodicPause and StopPeriodicThread. A pass finds its own thread through a
 * thread-local pointer. The context must outlive the thread, so StopUpkeep joins the thread before
 * it frees the Upkeep that the passes read.
 */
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
    int64_t keepDays = 0;
    int failing = 0;       // the upkeep thread's own
    int purgeFailing = 0;  // the upkeep thread's own
    PeriodicThread* thread = nullptr;
};

namespace {

const int64_t kUpkeepPeriodMs = 60 * 1000;
// The periodic thread this thread runs, for PeriodicPause within a pass.
thread_local PeriodicThread* currentPeriodic = nullptr;
const int64_t kDayMs = 24LL * 60 * 60 * 1000;

void RunPeriodic(PeriodicThread* periodic) {
    currentPeriodic = periodic;
    std::unique_lock<std::mutex> hold(periodic->lock);
    int first = 1;
    while (!periodic->stopping) {
        // Without atOnce even the first pass waits a full period. The period runs from the end of
        // one pass to the start of the next: a 5 s pass with a 60 s period starts every 65 s.
        if (!first || !periodic->atOnce) {
            periodic->wake.wait_for(hold, std::chrono::milliseconds(periodic->periodMs),
                                    [periodic] { return periodic->stopping != 0; });
            if (periodic->stopping) break;
        }
        first = 0;
        // Released for the pass, because PeriodicPause takes this same non-recursive mutex from
        // within it and would deadlock; a stop can also be recorded meanwhile.
        hold.unlock();
        periodic->pass(periodic->context);
        hold.lock();
    }
}

// Removes the positions older than the retention, a batch at a time with a
// pause after each, until none is left or the server stops; 0 with `error`
// when the store failed.
int PurgeOldPositions(Upkeep* upkeep, int64_t* removed, std::string* error) {
    // Fixed once for all batches; 30 days puts it 2,592,000,000 ms before now.
    const int64_t beforeMs = WallClockMs() - upkeep->keepDays * kDayMs;
    *removed = 0;
    for (;;) {
        int64_t batch = 0;
        if (!PurgeOldestPositions(upkeep->store, beforeMs, kRetentionBatch, &batch, error)) return 0;
        *removed += batch;
        // A short batch is the last: 2,500 old rows go as 1000, 1000 and 500, while 2,000 need a
        // third, empty batch.
        if (batch < kRetentionBatch) return 1;
        if (!PeriodicPause(kRetentionPauseMs)) return 1;
    }
}

void UpkeepPass(void* context) {
    Upkeep* upkeep = static_cast<Upkeep*>(context);
    if (upkeep->keepDays > 0) {
        int64_t removed = 0;
        std::string error;
        if (!PurgeOldPositions(upkeep, &removed, &error)) {
            if (!upkeep->purgeFailing)
                std::fprintf(stderr, "vestrel-server: removing positions older than %lld days: %s\n",
                             static_cast<long long>(upkeep->keepDays), error.c_str());
            upkeep->purgeFailing = 1;
        } else {
            upkeep->purgeFailing = 0;
        }
        // Stands outside the else, since batches removed before a failure are reported too.
        if (removed > 0)
            std::fprintf(stderr, "vestrel-server: removed %lld position%s older than %lld days\n",
                         static_cast<long long>(removed), removed == 1 ? "" : "s",
                         static_cast<long long>(upkeep->keepDays));
    }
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
    // Started last, as RunPeriodic reads the fields above without setting them.
    periodic->thread = std::thread(RunPeriodic, periodic);
    return periodic;
}

int PeriodicPause(int64_t ms) {
    PeriodicThread* periodic = currentPeriodic;
    if (periodic == nullptr) return 0;
    std::unique_lock<std::mutex> hold(periodic->lock);
    periodic->wake.wait_for(hold, std::chrono::milliseconds(ms), [periodic] { return periodic->stopping != 0; });
    return periodic->stopping ? 0 : 1;
}

void StopPeriodicThread(PeriodicThread* periodic) {
    if (periodic == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(periodic->lock);
        // Set under the lock, so the thread cannot test the flag, miss the notify and then sleep a
        // whole period.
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
    // "500" is taken; "", "5s", "0" and "-5" give the default minute.
    return end != text && *end == '\0' && value > 0 ? value : kUpkeepPeriodMs;
}

Upkeep* StartUpkeep(Store* store, int64_t periodMs, int64_t keepDays) {
    Upkeep* upkeep = new Upkeep;
    upkeep->store = store;
    upkeep->keepDays = keepDays;
    upkeep->thread = StartPeriodicThread(periodMs, 1, UpkeepPass, upkeep);
    return upkeep;
}

void StopUpkeep(Upkeep* upkeep) {
    if (upkeep == nullptr) return;
    StopPeriodicThread(upkeep->thread);
    delete upkeep;
}
