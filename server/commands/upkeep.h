// The server's upkeep: a thread that removes the rows no check reads any
// more (expired sessions, login failures outside the lock rule's window,
// ended address locks), once at the start and then every minute.
#pragma once

#include <cstdint>

#include "server/store/store.h"

struct Upkeep;

// The period between two passes: a minute. Tests set another with
// VESTREL_SERVER_UPKEEP_MS (milliseconds); it is not meant for users, and
// a value that is no positive number is ignored.
int64_t UpkeepPeriodMs();
// Starts the thread; its first pass runs at once.
Upkeep* StartUpkeep(Store* store, int64_t periodMs);
// Ends the thread (after the pass under way, if any), before the store closes.
void StopUpkeep(Upkeep* upkeep);

// A thread that runs `pass(context)` every `periodMs` (the first at once
// when `atOnce` is 1) until stopped; Stop waits for the pass under way.
struct PeriodicThread;
PeriodicThread* StartPeriodicThread(int64_t periodMs, int atOnce, void (*pass)(void* context), void* context);
void StopPeriodicThread(PeriodicThread* thread);
