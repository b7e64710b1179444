// Threads that are never waited for, sleeping, and the monotonic clock.
#include <windows.h>

#include <cstdlib>

#include "platform/platform.h"

namespace {

// The reader calls the dispatcher and the parsers on its own stack, so the
// small figures the logic may pass are raised to this.
const size_t kLeastStack = 256 * 1024;
// Sleep takes 32 bits, and INFINITE (all bits set) would never return:
// longer waits go in pieces below it.
const DWORD kLongestSleep = 0x7FFFFFFF;

struct ThreadStart {
    ThreadEntry entry;
    void* parameter;
};

// The system's thread entry has its own calling convention and types.
DWORD WINAPI RunThread(LPVOID start) {
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    free(start);
    return copy.entry(copy.parameter);
}

}  // namespace

int PlatformStartThread(ThreadEntry entry, void* parameter, size_t stackSize) {
    if (entry == nullptr) return 0;
    ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) return 0;
    start->entry = entry;
    start->parameter = parameter;
    size_t size = stackSize > kLeastStack ? stackSize : kLeastStack;
    // The size is what the thread may grow to, not what it takes at once.
    HANDLE thread = CreateThread(nullptr, size, RunThread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        free(start);
        return 0;
    }
    // Nobody waits for it; the thread ends with the process.
    CloseHandle(thread);
    return 1;
}

void PlatformSleep(uint64_t milliseconds) {
    while (milliseconds > kLongestSleep) {
        Sleep(kLongestSleep);
        milliseconds -= kLongestSleep;
    }
    Sleep(static_cast<DWORD>(milliseconds));
}

uint64_t PlatformNowMs() { return GetTickCount64(); }
