// Logins checked on one bounded pool of threads that reports and the web
// page share, so that neither can take hash work or memory from the other.
// Logins that need no hash (unknown, locked, a pair verified before) are
// settled by a few threads of their own; the rest queue for the hash
// threads, whose queue is ordered so that guesses at some logins from many
// addresses cannot hold back the first report of another device, and whose
// length is bounded (work beyond it is answered kLoginStoreFailed at once).
#pragma once

#include <cstdint>
#include <string>

#include "server/accounts/accounts.h"
#include "server/store/store.h"

struct LoginPool;

struct LoginPoolOptions {
    int hashThreads = 0;   // 0: one per processor (at least two)
    int quickThreads = 0;  // 0: two
    int queueLimit = 0;    // logins waiting for a hash in all; 0: 16384
    int groupLimit = 0;    // of those, from one address group; 0: 64
};

// Starts the threads; null only when no thread could be started.
LoginPool* StartLoginPool(Store* store, const LoginPoolOptions& options);
// Answers what is still queued, waits for the checks running, ends the
// threads. Call after every caller has stopped submitting.
void StopLoginPool(LoginPool* pool);

// One login to check, made with new. The pool owns it from SubmitLogin on,
// wipes the password as soon as it is checked, and deletes it once `done`
// has returned.
struct LoginRequest {
    std::string login;
    std::string password;
    std::string address;   // the sender's address as text; the pool groups it
    int64_t nowMs = 0;
    // The web page: an unknown login pays a hash as a wrong password would,
    // so the time taken does not tell whether a login exists.
    int equalTiming = 0;
    // A connected socket to look at before the hash is paid: when its peer
    // has closed it altogether, the check is skipped (kLoginNotChecked).
    // -1 for none. Closed altogether is a reset or both directions shut; a
    // peer that has only shut its sending side may still read its answer,
    // so it is checked (the report listener writes a byte to such a peer,
    // which a peer that has closed answers with a reset).
    int peerFd = -1;
};

// Called exactly once per request, from a pool thread (or from the caller's
// own thread when the request is refused at once). `account` is the stored
// account as the check read it (default values when none was read).
typedef void (*LoginDone)(void* context, LoginResult result, const Account& account);

void SubmitLogin(LoginPool* pool, LoginRequest* request, LoginDone done, void* context);

// What the pool is doing, for tests and benchmarks.
struct LoginPoolStats {
    int64_t queued = 0;      // waiting for a hash thread
    int64_t peakQueued = 0;  // the most ever waiting at once
    int64_t hashing = 0;     // taken by a hash thread and not yet answered
    int64_t refused = 0;     // answered kLoginStoreFailed for want of room or time
};
void ReadLoginPoolStats(LoginPool* pool, LoginPoolStats* stats);
