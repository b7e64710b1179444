// What each store implementation provides: store.cpp forwards every call of
// store.h to the backend that OpenStore chose. Only store/ includes this.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "server/store/store.h"

struct StoreBackend {
    const char* name;  // "sqlite", "postgresql"
    void (*close)(void* state);
    int (*schemaVersion)(void* state);
    int (*appendPositions)(void* state, std::vector<Position>* positions, std::string* error);
    int (*readPositions)(void* state, const std::string& login, int64_t fromMs, int64_t toMs, int64_t afterMs,
                         int64_t afterId, size_t limit, std::vector<Position>* out, std::string* error);
    int (*latestPositions)(void* state, const std::string& login, std::vector<Position>* out, std::string* error);
    int (*purgePositions)(void* state, const std::string& login, int64_t beforeMs, int64_t* removed,
                          std::string* error);
    int (*getAccount)(void* state, const std::string& login, Account* account, int* found, std::string* error);
    int (*addAccount)(void* state, const Account& account, std::string* error);
    int (*setPasswordHash)(void* state, const std::string& login, const std::string& hash, std::string* error);
    int (*setAccountLocked)(void* state, const std::string& login, int locked, std::string* error);
    int (*deleteAccount)(void* state, const std::string& login, int removePositions, std::string* error);
    int (*listAccounts)(void* state, std::vector<Account>* out, std::string* error);
    int (*recordLoginFailure)(void* state, const std::string& login, const std::string& address, int64_t nowMs,
                              int64_t windowMs, int* count, std::string* error);
    int (*lockLoginForAddress)(void* state, const std::string& login, const std::string& address, int64_t untilMs,
                               std::string* error);
    int (*loginLockedUntil)(void* state, const std::string& login, const std::string& address, int64_t* untilMs,
                            std::string* error);
    int (*addSession)(void* state, const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                      std::string* error);
    int (*getSession)(void* state, const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                      std::string* error);
    int (*deleteSession)(void* state, const std::string& tokenDigest, std::string* error);
    int (*deleteAccountSessions)(void* state, const std::string& login, std::string* error);
    int (*removeExpired)(void* state, int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed,
                         std::string* error);
};

// Tells the store's listener of committed positions. A backend calls it
// after each commit of its own (SQLite) or for each notification from the
// database (PostgreSQL, which also carries other instances' commits).
struct Store {
    const StoreBackend* backend;
    void* state;
    std::mutex listenerLock;
    PositionListener listener = nullptr;
    void* listenerContext = nullptr;
};
void NotifyPositionListener(Store* store, const std::vector<Position>& committed);

// Each backend's opener: the state on success, null (and error) otherwise.
// `migrate` as for OpenStore; `store` is the Store being opened, for
// NotifyPositionListener.
void* OpenSqliteBackend(Store* store, const std::string& path, int migrate, std::string* error);
void* OpenPostgresBackend(Store* store, const std::string& url, int migrate, std::string* error);
extern const StoreBackend kSqliteBackend;
extern const StoreBackend kPostgresBackend;
