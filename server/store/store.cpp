// OpenStore picks the backend by location; every other call of store.h is
// forwarded to it unchanged.
#include "server/store/store.h"

#include "server/store/deferred_notices.h"
#include "server/store/store_backend.h"

namespace {

thread_local std::vector<Position>* deferredNotices = nullptr;

int StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Version 1: accounts, positions, login failures, address locks; version 2:
// administrators and web sessions. Each backend's schema steps end here.
int CurrentSchemaVersion() { return 2; }

Store* OpenStore(const StoreLocation& location, int migrate, std::string* error) {
    Store* store = new Store();
    if (!location.postgresUrl.empty()) {
        if (!StartsWith(location.postgresUrl, "postgresql://") && !StartsWith(location.postgresUrl, "postgres://")) {
            if (error) *error = "a PostgreSQL store is given as a postgresql:// or postgres:// URL";
            delete store;
            return nullptr;
        }
        store->backend = &kPostgresBackend;
        store->state = OpenPostgresBackend(store, location.postgresUrl, migrate, error);
    } else {
        store->backend = &kSqliteBackend;
        store->state = OpenSqliteBackend(store, location.sqlitePath, migrate, error);
    }
    if (!store->state) {
        delete store;
        return nullptr;
    }
    return store;
}

void CloseStore(Store* store) {
    if (!store) return;
    store->backend->close(store->state);
    delete store;
}

int StoreSchemaVersion(Store* store) { return store->backend->schemaVersion(store->state); }

int AppendPositions(Store* store, std::vector<Position>* positions, std::string* error) {
    return store->backend->appendPositions(store->state, positions, error);
}

int ReadPositions(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, int64_t afterMs,
                  int64_t afterId, size_t limit, std::vector<Position>* out, std::string* error) {
    return store->backend->readPositions(store->state, login, fromMs, toMs, afterMs, afterId, limit, out, error);
}

int LatestPositions(Store* store, const std::string& login, std::vector<Position>* out, std::string* error) {
    return store->backend->latestPositions(store->state, login, out, error);
}

int PurgePositions(Store* store, const std::string& login, int64_t beforeMs, int64_t* removed,
                   std::string* error) {
    return store->backend->purgePositions(store->state, login, beforeMs, removed, error);
}

void SetPositionListener(Store* store, PositionListener listener, void* context) {
    std::lock_guard<std::mutex> hold(store->listenerLock);
    store->listener = listener;
    store->listenerContext = context;
}

// Called under the lock, so that once SetPositionListener has replaced a
// listener, the old one is never called again and its context may go.
void NotifyPositionListener(Store* store, const std::vector<Position>& committed) {
    if (deferredNotices) {
        deferredNotices->insert(deferredNotices->end(), committed.begin(), committed.end());
        return;
    }
    std::lock_guard<std::mutex> hold(store->listenerLock);
    if (store->listener && !committed.empty()) store->listener(store->listenerContext, committed);
}

int GetAccount(Store* store, const std::string& login, Account* account, int* found, std::string* error) {
    return store->backend->getAccount(store->state, login, account, found, error);
}

int AddAccount(Store* store, const Account& account, std::string* error) {
    return store->backend->addAccount(store->state, account, error);
}

int SetPasswordHash(Store* store, const std::string& login, const std::string& hash, std::string* error) {
    return store->backend->setPasswordHash(store->state, login, hash, error);
}

int SetAccountLocked(Store* store, const std::string& login, int locked, std::string* error) {
    return store->backend->setAccountLocked(store->state, login, locked, error);
}

int DeleteAccount(Store* store, const std::string& login, int removePositions, std::string* error) {
    return store->backend->deleteAccount(store->state, login, removePositions, error);
}

int ListAccounts(Store* store, std::vector<Account>* out, std::string* error) {
    return store->backend->listAccounts(store->state, out, error);
}

int RecordLoginFailure(Store* store, const std::string& login, const std::string& address, int64_t nowMs,
                       int64_t windowMs, int* count, std::string* error) {
    return store->backend->recordLoginFailure(store->state, login, address, nowMs, windowMs, count, error);
}

int LockLoginForAddress(Store* store, const std::string& login, const std::string& address, int64_t untilMs,
                        std::string* error) {
    return store->backend->lockLoginForAddress(store->state, login, address, untilMs, error);
}

int LoginLockedUntil(Store* store, const std::string& login, const std::string& address, int64_t* untilMs,
                     std::string* error) {
    return store->backend->loginLockedUntil(store->state, login, address, untilMs, error);
}

int AddSession(Store* store, const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
               std::string* error) {
    return store->backend->addSession(store->state, tokenDigest, login, expiresMs, error);
}

int GetSession(Store* store, const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
               std::string* error) {
    return store->backend->getSession(store->state, tokenDigest, nowMs, login, found, error);
}

int DeleteSession(Store* store, const std::string& tokenDigest, std::string* error) {
    return store->backend->deleteSession(store->state, tokenDigest, error);
}

int DeleteAccountSessions(Store* store, const std::string& login, std::string* error) {
    return store->backend->deleteAccountSessions(store->state, login, error);
}

void BeginDeferringNotices(std::vector<Position>* into) { deferredNotices = into; }

void EndDeferringNotices() { deferredNotices = nullptr; }

int RemoveExpired(Store* store, int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed,
                  std::string* error) {
    ExpiredCounts ignored;
    return store->backend->removeExpired(store->state, nowMs, failureWindowMs, removed ? removed : &ignored, error);
}
