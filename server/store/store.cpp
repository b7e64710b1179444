// OpenStore picks the backend by location; the listener and the deferral
// of its notices are the same for both.
#include "server/store/store.h"

#include "server/store/deferred_notices.h"
#include "server/store/store_backend.h"

namespace {

// Null means notices go straight to the listener. Being per thread, deferral on one thread does
// not hold back the commits of another.
thread_local std::vector<Position>* deferredNotices = nullptr;

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
int StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Version 1: accounts, positions, login failures, address locks; version 2:
// administrators and web sessions; version 3: each account's report
// interval and hemisphere; version 4: zones, events and the devices' states;
// version 5: webhooks and their outbox. Each backend's schema steps end here.
int CurrentSchemaVersion() { return 6; }

Store* OpenStore(const StoreLocation& location, int migrate, std::string* error) {
    if (location.postgresUrl.empty()) return OpenSqliteStore(location, migrate, error);
    if (!StartsWith(location.postgresUrl, "postgresql://") && !StartsWith(location.postgresUrl, "postgres://")) {
        if (error) *error = "a PostgreSQL store is given as a postgresql:// or postgres:// URL";
        return nullptr;
    }
    return OpenPostgresStore(location, migrate, error);
}

void CloseStore(Store* store) { delete store; }

int Store::getAccountAndAddressLock(const std::string& login, const std::string& address, Account* account,
                                    int* found, int64_t* lockedUntilMs, std::string* error) {
    *lockedUntilMs = 0;
    return getAccount(login, account, found, error) && (!*found || loginLockedUntil(login, address, lockedUntilMs, error));
}

// Listener and context change under one lock, so a notice never pairs a new listener with an old
// context. The call waits for a running listener to return, and a listener must not call it, as
// the mutex is not recursive. A null listener turns notices off.
void SetPositionListener(Store* store, PositionListener listener, void* context) {
    std::lock_guard<std::mutex> hold(store->listenerLock);
    store->listener = listener;
    store->listenerContext = context;
}

// Called under the lock, so that once SetPositionListener has replaced a
// listener, the old one is never called again and its context may go.
void NotifyPositionListener(Store* store, const std::vector<Position>& committed) {
    // Deferred positions are copied to the end of the vector without taking the lock: commits of 2
    // and 3 positions leave 5, in commit order.
    if (deferredNotices) {
        deferredNotices->insert(deferredNotices->end(), committed.begin(), committed.end());
        return;
    }
    std::lock_guard<std::mutex> hold(store->listenerLock);
    // The lock is held while the listener runs, so a slow one delays other threads' notices for
    // the same store. An empty batch is not announced.
    if (store->listener && !committed.empty()) store->listener(store->listenerContext, committed);
}

// The vector stays the caller's and must live until EndDeferringNotices; what it already holds is
// kept. Deferral covers every store used on this thread and does not nest: a second call replaces
// the first vector, and one end stops it all.
void BeginDeferringNotices(std::vector<Position>* into) { deferredNotices = into; }

// Only stops the collecting; nothing is delivered. A caller that wants the listener told passes
// its vector to NotifyPositionListener after this call, since before it the vector would be
// appended to itself. Each way out of a deferring section has to come through here, or later
// commits on the thread still go to that vector.
void EndDeferringNotices() { deferredNotices = nullptr; }

int RemoveExpired(Store* store, int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed,
                  std::string* error) {
    ExpiredCounts ignored;
    return store->removeExpired(nowMs, failureWindowMs, removed ? removed : &ignored, error);
}
