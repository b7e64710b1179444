// Threads that are never waited for, sleeping, and the monotonic clock.
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <pthread.h>

#include "platform/platform.h"

namespace {

// The reader calls the dispatcher and the parsers on its own stack, so the
// small figures the logic may pass are raised to this.
const size_t kLeastStack = 256 * 1024;

struct ThreadStart {
    ThreadEntry entry;
    void* parameter;
};

void* RunThread(void* start) {
    ThreadStart copy = *static_cast<ThreadStart*>(start);
    free(start);
    copy.entry(copy.parameter);
    return nullptr;
}

}  // namespace

int PlatformStartThread(ThreadEntry entry, void* parameter, size_t stackSize) {
    if (entry == nullptr) return 0;
    ThreadStart* start = static_cast<ThreadStart*>(malloc(sizeof(ThreadStart)));
    if (start == nullptr) return 0;
    start->entry = entry;
    start->parameter = parameter;

    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        free(start);
        return 0;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    size_t size = stackSize > kLeastStack ? stackSize : kLeastStack;
    // Should the system refuse the size, the thread gets its default stack.
    pthread_attr_setstacksize(&attributes, size);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, RunThread, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        free(start);
        return 0;
    }
    return 1;
}

void PlatformSleep(uint64_t milliseconds) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>((milliseconds % 1000) * 1000000);
    // A signal cuts the sleep short; go on with what is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

uint64_t PlatformNowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}
