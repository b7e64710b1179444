// Passwords and the rules for logging in, for reports and the web page alike.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "server/store/store.h"

// Argon2id (libsodium crypto_pwhash_str, at least 19 MiB and 2 passes).
int HashPassword(const std::string& password, std::string* hash);

// What a login attempt comes to; the numbers are the report reply's codes.
enum LoginResult {
    kLoginNotChecked = -1,  // not a reply: the peer left before the check
    kLoginStoreFailed = 0,  // also: a verification that could not be completed
    kLoginOk = 1,
    kLoginUnknown = 2,
    kLoginLocked = 4,  // locked by the administrator, or for this address
    kLoginWrongPassword = 5,
};

// Five wrong passwords for one login from one address group (below) within
// 15 minutes lock that login for that group for 15 minutes.
const int kFailuresBeforeLock = 5;
const int64_t kFailureWindowMs = 15 * 60 * 1000;
const int64_t kAddressLockMs = 15 * 60 * 1000;

// The sender a lock and the fair share of hash work are kept for: an IPv4
// address as it is (also when written IPv4-mapped, "::ffff:10.0.0.1"), an
// IPv6 address by its /64 ("2001:db8:1:2::/64"), as networks hand them out.
// Other text is its own group.
std::string AddressGroup(const std::string& address);

// A peer's address as the logs, the store and the lock rule name it, into
// `out` (INET6_ADDRSTRLEN bytes): an IPv4 one dotted, an IPv4-mapped IPv6
// one as the IPv4 it is, any other IPv6 one in its short form.
void FormatPeerAddress(const sockaddr_storage& peer, char* out);

// Starts the process's memory of verified pairs (a keyed digest under a
// random key of this process; never written anywhere). Call once.
int StartAccounts();
// Checks `login` and `password` sent from `address` at `nowMs`. A pair
// verified before against the same stored hash is taken from memory; a wrong
// password always pays the full hash and is counted for the lock rule. A
// hash that could not be computed (no memory for it) is kLoginStoreFailed
// and counts for nothing. `account` (when not null) gets the stored account
// the check read, so a caller needs no second query for its settings.
LoginResult CheckLogin(Store* store, const std::string& login, const std::string& password, const std::string& address,
                       int64_t nowMs, Account* account = nullptr);
// The part of CheckLogin that needs no hash: gives 1 and `result` when the
// login is unknown, locked, or the pair is in memory; 0 when only the full
// hash can tell (call CheckLogin then). Lets a caller keep cheap logins
// from waiting behind hashes.
int CheckLoginWithoutHash(Store* store, const std::string& login, const std::string& password,
                          const std::string& address, int64_t nowMs, LoginResult* result, Account* account = nullptr);
// A thread that verifies many passwords in a row may keep the memory of one
// verification (19 MiB) for the next, so that a burst of them does not map
// and unmap it each time: KeepHashMemory(1) at its start, and
// ReleaseHashMemory() whenever it runs out of work. Other threads give it
// back after each verification.
void KeepHashMemory(int keep);
void ReleaseHashMemory();
// 1 the password matches the stored hash, 0 it does not (or the hash is
// damaged), -1 it could not be told: no memory for the hash.
int VerifyPasswordHash(const std::string& hash, const std::string& password);
// Tests: with 1, every hash area asked for from then on cannot be had.
void FailHashMemoryForTest(int fail);
