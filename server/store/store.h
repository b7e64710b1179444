// The one interface to where vestrel-server keeps accounts, login failures,
// web sessions and positions. SQLite (default) and PostgreSQL implement it;
// nothing above this layer knows which one is in use.
//
// Every function is safe to call from any thread. Results are 1 for success
// and 0 for failure; on failure `error` (when not null) says why in one line.
// Times are UTC milliseconds since 1970.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/zones/zones.h"

// One stored report. `id` is given by the store and only grows within one
// store (it is not the order of commits across several server instances).
struct Position {
    int64_t id = 0;
    std::string login;
    int64_t receivedMs = 0;
    double latitude = 0;
    double longitude = 0;
    double speed = 0;  // knots, as the device sent it
    std::string address;  // the sender's IP address as text
};

struct Account {
    std::string login;
    std::string passwordHash;  // Argon2id string from crypto_pwhash_str
    int locked = 0;            // locked or disabled by the administrator
    int admin = 0;             // sees every account's devices on the web page
    int64_t createdMs = 0;
    // How often its device is expected to report; the page calls it silent
    // after twice that.
    int intervalS = 30;
    // The device protocol carries no sign: an account in the southern or
    // western hemisphere has its reports' latitude or longitude negated
    // when they are stored.
    int south = 0;
    int west = 0;
};

// A report's position as the account's hemisphere makes it: the device
// sends magnitudes only.
inline void ApplyHemisphere(const Account& account, Position* position) {
    if (account.south && position->latitude > 0) position->latitude = -position->latitude;
    if (account.west && position->longitude > 0) position->longitude = -position->longitude;
}

// Which store to open: a SQLite file path, or a PostgreSQL connection URL
// ("postgresql://..." or "postgres://...", libpq's conninfo).
struct StoreLocation {
    std::string sqlitePath;   // used when postgresUrl is empty
    std::string postgresUrl;
    // How long a SQLite statement waits for another connection's lock on the
    // file before it fails: long enough for a command-line tool's transaction
    // in another process or a checkpoint (the server's own writes are
    // serialised before they get there).
    int sqliteBusyTimeoutMs = 10000;
};

// Which positions ReadPositions reads: those of `login` (every login when
// empty) received in [fromMs, toMs), ordered by (receivedMs, id), starting
// after the key (afterMs, afterId), at most `limit` of them. Callers page
// with the last row's key, so a large range is never held in memory or in
// one long read.
struct PositionQuery {
    std::string login;
    int64_t fromMs = 0;
    int64_t toMs = 0;
    int64_t afterMs = INT64_MIN;  // the defaults start at the range's start
    int64_t afterId = INT64_MIN;
    size_t limit = 0;
};

// Removed by RemoveExpired, per table.
struct ExpiredCounts {
    int64_t sessions = 0;
    int64_t failures = 0;
    int64_t locks = 0;
};

// A webhook: every event of `kinds` is posted to `url`.
struct Hook {
    int64_t id = 0;  // given by AddHook
    std::string url;
    std::string kinds;         // "enter,leave"; empty for every kind
    std::string sealedSecret;  // sealed by server/hooks/ (empty: none); never the secret itself
    int64_t createdMs = 0;
};

struct HookStatus {
    Hook hook;
    int64_t backlog = 0;  // events waiting in its outbox
    std::string lastError;
    int64_t lastErrorMs = 0;    // 0: never failed
    int64_t lastSuccessMs = 0;  // 0: never delivered
};

// An event due to be posted to a hook, taken from the outbox.
struct HookDelivery {
    int64_t hookId = 0;
    int64_t eventId = 0;
    int attempts = 0;  // failed ones so far
    std::string url;
    std::string sealedSecret;
    Event event;
};

enum HookResult {
    kHookDelivered,  // the receiver took it: out of the outbox
    kHookRetry,      // failed: again at nextAttemptMs
    kHookDropped,    // failed for too long: out of the outbox
    kHookReleased,   // not attempted (a stop): again at nextAttemptMs, attempts unchanged
};

struct HookOutcome {
    int64_t hookId = 0;
    int64_t eventId = 0;
    HookResult result = kHookRetry;
    int attempts = 0;
    int64_t nextAttemptMs = 0;
    std::string error;  // why it failed
    int64_t atMs = 0;   // when the attempt ended
};

// Called after positions are committed, by this process or, on PostgreSQL,
// by another instance on the same database; from a thread of the store's.
// The listener must not call back into the store on that thread for long.
typedef void (*PositionListener)(void* context, const std::vector<Position>& committed);

// Which events ReadEvents reads: those of `login` and of `kind` (every one
// when empty) in [fromMs, toMs), ordered by (atMs, id), after the key
// (afterMs, afterId), at most `limit`; paged as PositionQuery is.
struct EventQuery {
    std::string login;
    std::string kind;
    int64_t fromMs = 0;
    int64_t toMs = 0;
    int64_t afterMs = INT64_MIN;
    int64_t afterId = INT64_MIN;
    size_t limit = 0;
};

// Called after events are committed by this process, from the committing
// thread; the same rules as the PositionListener.
typedef void (*EventListener)(void* context, const std::vector<Event>& committed);

// What each backend implements (store/sqlite/, store/postgres/); callers use
// the functions below, each documented here once. Adding an operation adds
// its method and its function here and the method in both backends; a
// backend that lacks it, or has it with other parameters, does not compile.
struct Store {
    virtual ~Store() = default;
    virtual int schemaVersion() = 0;
    virtual int appendPositions(std::vector<Position>* positions, std::string* error) = 0;
    virtual int readPositions(const PositionQuery& query, std::vector<Position>* out, std::string* error) = 0;
    virtual int latestPositions(const std::string& login, std::vector<Position>* out, std::string* error) = 0;
    virtual int purgePositions(const std::string& login, int64_t beforeMs, int64_t* removed, std::string* error) = 0;
    virtual int getAccount(const std::string& login, Account* account, int* found, std::string* error) = 0;
    virtual int addAccount(const Account& account, std::string* error) = 0;
    virtual int setPasswordHash(const std::string& login, const std::string& hash, std::string* error) = 0;
    virtual int setAccountLocked(const std::string& login, int locked, std::string* error) = 0;
    virtual int deleteAccount(const std::string& login, int removePositions, std::string* error) = 0;
    virtual int listAccounts(std::vector<Account>* out, std::string* error) = 0;
    virtual int recordLoginFailure(const std::string& login, const std::string& address, int64_t nowMs,
                                   int64_t windowMs, int* count, std::string* error) = 0;
    virtual int lockLoginForAddress(const std::string& login, const std::string& address, int64_t untilMs,
                                    std::string* error) = 0;
    virtual int loginLockedUntil(const std::string& login, const std::string& address, int64_t* untilMs,
                                 std::string* error) = 0;
    virtual int addSession(const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                           std::string* error) = 0;
    virtual int getSession(const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                           std::string* error) = 0;
    virtual int deleteSession(const std::string& tokenDigest, std::string* error) = 0;
    virtual int deleteAccountSessions(const std::string& login, std::string* error) = 0;
    virtual int removeExpired(int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed, std::string* error) = 0;
    virtual int setAccountSettings(const Account& settings, std::string* error) = 0;

    virtual int addZone(Zone* zone, std::string* error) = 0;
    virtual int listZones(std::vector<Zone>* out, std::string* error) = 0;
    virtual int deleteZone(const std::string& name, int* found, std::string* error) = 0;
    virtual int readEvents(const EventQuery& query, std::vector<Event>* out, std::string* error) = 0;
    virtual int markSilent(int64_t nowMs, std::vector<Event>* out, std::string* error) = 0;
    virtual int addHook(Hook* hook, std::string* error) = 0;
    virtual int listHooks(std::vector<HookStatus>* out, std::string* error) = 0;
    virtual int deleteHook(int64_t id, int* found, std::string* error) = 0;
    virtual int takeHookDeliveries(int64_t nowMs, int64_t leaseUntilMs, size_t limit, std::vector<HookDelivery>* out,
                                   std::string* error) = 0;
    virtual int finishHookDelivery(const HookOutcome& outcome, std::string* error) = 0;

    // SetPositionListener's, read by NotifyPositionListener (store_backend.h).
    std::mutex listenerLock;
    PositionListener listener = nullptr;
    void* listenerContext = nullptr;

    virtual int checkHealth(std::string* error) = 0;
    virtual int purgeOldestPositions(int64_t beforeMs, int64_t limit, int64_t* removed, std::string* error) = 0;

    // SetEventOptions' and SetEventListener's (under eventLock).
    std::mutex eventLock;
    EventOptions eventOptions;
    EventListener eventListener = nullptr;
    void* eventListenerContext = nullptr;

    // The group commit's pipeline (store_backend.h). The defaults are a
    // store whose commit is durable when it returns (PostgreSQL).
    virtual int syncsLogApart() { return 0; }
    virtual int appendPositionsUnsynced(std::vector<Position>* positions, std::string* error) {
        return appendPositions(positions, error);
    }
    virtual int syncLog(std::string*) { return 1; }
    // The two lookups of a login check at once. By default the two calls; a
    // backend whose lookups are round trips (PostgreSQL) makes them one.
    virtual int getAccountAndAddressLock(const std::string& login, const std::string& address, Account* account,
                                         int* found, int64_t* lockedUntilMs, std::string* error);
};

// Opens (and creates when new) the store. A store whose schema is older than
// this program's is refused with an error naming `vestrel-server migrate`,
// unless `migrate` is 1, in which case it is upgraded in place first.
Store* OpenStore(const StoreLocation& location, int migrate, std::string* error);
void CloseStore(Store* store);
// The schema version this program writes, and the one found in the store.
int CurrentSchemaVersion();
inline int StoreSchemaVersion(Store* store) { return store->schemaVersion(); }

// ---- Positions ----
// Stores every position of `positions` in one transaction and one sync, then
// returns 1; only after 1 may a report be acknowledged. Fills in each id.
// The events the positions give (see SetEventOptions) are decided and
// stored in the same transaction, against each device's state there.
inline int AppendPositions(Store* store, std::vector<Position>* positions, std::string* error) {
    return store->appendPositions(positions, error);
}
// The positions `query` names, into `out`.
inline int ReadPositions(Store* store, const PositionQuery& query, std::vector<Position>* out, std::string* error) {
    return store->readPositions(query, out, error);
}
// The newest position of each login (of `login` alone when not empty).
inline int LatestPositions(Store* store, const std::string& login, std::vector<Position>* out, std::string* error) {
    return store->latestPositions(login, out, error);
}
// Removes positions received before `beforeMs` (of `login` alone when not
// empty); `removed` gets their count.
inline int PurgePositions(Store* store, const std::string& login, int64_t beforeMs, int64_t* removed,
                          std::string* error) {
    return store->purgePositions(login, beforeMs, removed, error);
}
void SetPositionListener(Store* store, PositionListener listener, void* context);

// ---- Accounts ----
// `found` is 0 when no such login exists (and the call still succeeds).
inline int GetAccount(Store* store, const std::string& login, Account* account, int* found, std::string* error) {
    return store->getAccount(login, account, found, error);
}
// Adds a new account; fails when the login exists.
inline int AddAccount(Store* store, const Account& account, std::string* error) {
    return store->addAccount(account, error);
}
// Changing the password, or locking (locked = 1), also ends the account's
// web sessions; unlocking does not bring them back.
inline int SetPasswordHash(Store* store, const std::string& login, const std::string& hash, std::string* error) {
    return store->setPasswordHash(login, hash, error);
}
inline int SetAccountLocked(Store* store, const std::string& login, int locked, std::string* error) {
    return store->setAccountLocked(login, locked, error);
}
// Removes the account, its failures and sessions; its positions too when
// `removePositions` is 1.
inline int DeleteAccount(Store* store, const std::string& login, int removePositions, std::string* error) {
    return store->deleteAccount(login, removePositions, error);
}
inline int ListAccounts(Store* store, std::vector<Account>* out, std::string* error) {
    return store->listAccounts(out, error);
}
// Replaces the interval and hemisphere of the account `settings.login`
// with those of `settings`; fails when there is no such account.
inline int SetAccountSettings(Store* store, const Account& settings, std::string* error) {
    return store->setAccountSettings(settings, error);
}

// ---- Wrong passwords, per login and sender address ----
// Records a wrong password for `login` from `address` at `nowMs`, and counts
// those recorded in (nowMs - windowMs, nowMs] into `count`.
inline int RecordLoginFailure(Store* store, const std::string& login, const std::string& address, int64_t nowMs,
                              int64_t windowMs, int* count, std::string* error) {
    return store->recordLoginFailure(login, address, nowMs, windowMs, count, error);
}
// Locks `login` for `address` until `untilMs`.
inline int LockLoginForAddress(Store* store, const std::string& login, const std::string& address, int64_t untilMs,
                               std::string* error) {
    return store->lockLoginForAddress(login, address, untilMs, error);
}
// `untilMs` gets the end of the lock of `login` for `address`, 0 when none.
inline int LoginLockedUntil(Store* store, const std::string& login, const std::string& address, int64_t* untilMs,
                            std::string* error) {
    return store->loginLockedUntil(login, address, untilMs, error);
}

// GetAccount and LoginLockedUntil together, as one look at the store:
// `lockedUntilMs` is 0 when there is no lock (or no account).
inline int GetAccountAndAddressLock(Store* store, const std::string& login, const std::string& address,
                                    Account* account, int* found, int64_t* lockedUntilMs, std::string* error) {
    return store->getAccountAndAddressLock(login, address, account, found, lockedUntilMs, error);
}

// ---- Web sessions (the token itself is never stored, only its digest) ----
inline int AddSession(Store* store, const std::string& tokenDigest, const std::string& login, int64_t expiresMs,
                      std::string* error) {
    return store->addSession(tokenDigest, login, expiresMs, error);
}
// `found` is 0 for an unknown or expired session.
inline int GetSession(Store* store, const std::string& tokenDigest, int64_t nowMs, std::string* login, int* found,
                      std::string* error) {
    return store->getSession(tokenDigest, nowMs, login, found, error);
}
inline int DeleteSession(Store* store, const std::string& tokenDigest, std::string* error) {
    return store->deleteSession(tokenDigest, error);
}
// Ends every session of `login` (none is not an error).
inline int DeleteAccountSessions(Store* store, const std::string& login, std::string* error) {
    return store->deleteAccountSessions(login, error);
}

// ---- Upkeep, as the server runs ----
// Rows that no check reads any more: sessions expired by `nowMs`, login
// failures at or before nowMs - failureWindowMs (outside every count's
// window) and address locks that ended by nowMs. Without it the tables keep
// every address that ever sent a wrong password and every session never
// logged out of. `removed` may be null.
int RemoveExpired(Store* store, int64_t nowMs, int64_t failureWindowMs, ExpiredCounts* removed, std::string* error);
// Removes at most `limit` of the oldest positions received before
// `beforeMs`, in one short transaction; `removed` gets their count, and a
// count below `limit` means none is left. The retention pass calls it again
// and again, pausing between, so reports' commits go on in between.
inline int PurgeOldestPositions(Store* store, int64_t beforeMs, int64_t limit, int64_t* removed, std::string* error) {
    return store->purgeOldestPositions(beforeMs, limit, removed, error);
}

// ---- Health ----
// 1 when the store answers a cheap query now (a read on SQLite, a round
// trip on PostgreSQL).
inline int CheckStoreHealth(Store* store, std::string* error) { return store->checkHealth(error); }

// ---- Zones and events ----
// How events are decided from here on (the defaults until called).
void SetEventOptions(Store* store, const EventOptions& options);
EventOptions GetEventOptions(Store* store);
void SetEventListener(Store* store, EventListener listener, void* context);
// Checks a zone as AddZone does (its name, limit, logins and geometry),
// fills in its shape from its geometry and writes the geometry canonically.
int CheckZone(Zone* zone, std::string* error);
// Adds a zone (its name must be new) and gives it its id and creation
// time. Every server on the store uses it from its next commit on.
inline int AddZone(Store* store, Zone* zone, std::string* error) { return store->addZone(zone, error); }
// Every zone, by name.
inline int ListZones(Store* store, std::vector<Zone>* out, std::string* error) { return store->listZones(out, error); }
// `found` is 0 when no zone has that name (and the call still succeeds).
inline int DeleteZone(Store* store, const std::string& name, int* found, std::string* error) {
    return store->deleteZone(name, found, error);
}
inline int ReadEvents(Store* store, const EventQuery& query, std::vector<Event>* out, std::string* error) {
    return store->readEvents(query, out, error);
}
// Stores a silent event for each device whose last report is more than the
// options' silentAfterMs (and their silenceSlackMs) before `nowMs` and that
// is not silent yet, and
// gives them in `out` (each with its id). On PostgreSQL one instance at a
// time does this, so each silence is one event however many run.
inline int MarkSilent(Store* store, int64_t nowMs, std::vector<Event>* out, std::string* error) {
    return store->markSilent(nowMs, out, error);
}

// ---- Webhooks and their outbox ----
// Every event stored after AddHook, of the hook's kinds, is put in its
// outbox in the event's own transaction (a trigger on the events table).
inline int AddHook(Store* store, Hook* hook, std::string* error) { return store->addHook(hook, error); }
// Every hook by id, with its backlog and its last success and error.
inline int ListHooks(Store* store, std::vector<HookStatus>* out, std::string* error) {
    return store->listHooks(out, error);
}
// Removes the hook and its outbox; `found` is 0 when there was none.
inline int DeleteHook(Store* store, int64_t id, int* found, std::string* error) {
    return store->deleteHook(id, found, error);
}
// At most `limit` outbox rows due at `nowMs`, each the oldest event of its
// device still waiting for its hook (so a device's events reach a hook in
// order), leased until `leaseUntilMs`: no other call, in this instance or
// another on the same database, takes a leased row before then.
inline int TakeHookDeliveries(Store* store, int64_t nowMs, int64_t leaseUntilMs, size_t limit,
                              std::vector<HookDelivery>* out, std::string* error) {
    return store->takeHookDeliveries(nowMs, leaseUntilMs, limit, out, error);
}
// Records what came of a taken delivery, and the hook's last success or error.
inline int FinishHookDelivery(Store* store, const HookOutcome& outcome, std::string* error) {
    return store->finishHookDelivery(outcome, error);
}
