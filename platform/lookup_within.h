// A host-name lookup that a caller can stop waiting for. The system's
// resolver has no time-out of ours (a name server that never answers holds
// it for its own time-outs, often longer than any wait we allow), so the
// lookup runs on a thread of its own; a caller whose time is up leaves it
// to finish alone, and whichever of the two is last frees the record.
// Shared by the platform implementations; uses only platform.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/platform.h"

enum LookupState { kLookupPending, kLookupFound, kLookupFailed };

struct PendingLookup {
    std::mutex lock;
    std::condition_variable finished;
    int owners;  // the caller and the lookup's thread
    LookupState state;
    uint32_t address;  // network byte order, once found
    int (*lookup)(const char* host, uint32_t* address);
    char host[256];
};

namespace lookup_within_detail {

inline void Release(PendingLookup* pending) {
    bool last;
    {
        std::lock_guard<std::mutex> hold(pending->lock);
        last = --pending->owners == 0;
    }
    if (last) delete pending;
}

inline uint32_t RunLookup(void* parameter) {
    PendingLookup* pending = static_cast<PendingLookup*>(parameter);
    uint32_t address = 0;
    // Nothing else touches the host or the function once the thread runs.
    bool found = pending->lookup(pending->host, &address) != 0;
    {
        std::lock_guard<std::mutex> hold(pending->lock);
        pending->address = address;
        pending->state = found ? kLookupFound : kLookupFailed;
    }
    pending->finished.notify_all();
    Release(pending);
    return 0;
}

// Enough for the system's resolver, which keeps its packets on the stack.
const size_t kLookupStack = 1024 * 1024;

}  // namespace lookup_within_detail

// Starts looking `host` up with `lookup` (PlatformLookupHost or a wrapper
// that prepares the socket library). nullptr when the host does not fit or
// no thread can be started: the caller then takes the name as not found.
inline PendingLookup* StartLookup(const char* host, int (*lookup)(const char*, uint32_t*)) {
    size_t length = strlen(host);
    PendingLookup* pending = new (std::nothrow) PendingLookup;
    if (pending == nullptr) return nullptr;
    if (length >= sizeof pending->host) {
        delete pending;
        return nullptr;
    }
    memcpy(pending->host, host, length + 1);
    pending->owners = 2;
    pending->state = kLookupPending;
    pending->address = 0;
    pending->lookup = lookup;
    if (!PlatformStartThread(lookup_within_detail::RunLookup, pending, lookup_within_detail::kLookupStack)) {
        delete pending;
        return nullptr;
    }
    return pending;
}

// Waits at most `waitMs` for the lookup to end; gives its state then, and
// the address once found.
inline LookupState AwaitLookup(PendingLookup* pending, uint64_t waitMs, uint32_t* address) {
    std::unique_lock<std::mutex> hold(pending->lock);
    pending->finished.wait_for(hold, std::chrono::milliseconds(waitMs),
                               [pending] { return pending->state != kLookupPending; });
    if (pending->state == kLookupFound) *address = pending->address;
    return pending->state;
}

// The caller's part ends; a lookup still running frees the record itself.
inline void ReleaseLookup(PendingLookup* pending) {
    if (pending != nullptr) lookup_within_detail::Release(pending);
}
