// The thread that tells of devices that stopped reporting: every few
// seconds it asks the store to mark each device silent whose last report is
// older than the silence time (one event per silence, whichever instance of
// the server marks it).
#pragma once

#include <cstdint>

#include "server/store/store.h"

struct SilenceWatch;

// A tenth of the silence time between passes, within 0.2 to 5 s, so that a
// silence is told soon after it began.
int64_t SilencePassMs(int64_t silentAfterMs);
SilenceWatch* StartSilenceWatch(Store* store, int64_t silentAfterMs);
// Ends the thread (after the pass under way), before the store closes.
void StopSilenceWatch(SilenceWatch* watch);
