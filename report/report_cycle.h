// The reporting cycle: the body of the report thread.
#pragma once

#include <cstdint>

const uint64_t kFirstWaitMs = 30000;

// Starts the GPS input, waits 30 s, then reports once per interval until
// the process ends. Returns only when the GPS port could not be opened.
uint32_t ReportThread(void* parameter);
