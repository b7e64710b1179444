// The server's upkeep: a thread that removes the rows no check reads any
// more (expired sessions, login failures outside the lock rule's window,
// ended address locks) and, with a retention set, the positions older than
// it; once at the start and then every minute.
#pragma once

#include <cstdint>

#include "server/store/store.h"

struct Upkeep;

// The period between two passes: a minute. Tests set another with
// VESTREL_SERVER_UPKEEP_MS (milliseconds); it is not meant for users, and
// a value that is no positive number is ignored.
int64_t UpkeepPeriodMs();
// Positions removed per transaction by the retention pass, and its pause
// between two of them, in which the reports' commits take the writer.
const int64_t kRetentionBatch = 1000;
const int64_t kRetentionPauseMs = 20;

// Starts the thread; its first pass runs at once. `keepDays` 0 keeps
// positions for ever.
Upkeep* StartUpkeep(Store* store, int64_t periodMs, int64_t keepDays);
// Ends the thread (after the pass under way, if any), before the store closes.
void StopUpkeep(Upkeep* upkeep);

// A thread that runs `pass(context)` every `periodMs` (the first at once
// when `atOnce` is 1) until stopped; Stop waits for the pass under way.
struct PeriodicThread;
PeriodicThread* StartPeriodicThread(int64_t periodMs, int atOnce, void (*pass)(void* context), void* context);
// Within a pass (on the periodic thread itself): waits `ms`, or less when
// the thread is being stopped; 0 when it is, so a long pass can end early.
int PeriodicPause(int64_t ms);
void StopPeriodicThread(PeriodicThread* thread);
