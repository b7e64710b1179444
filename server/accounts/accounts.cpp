#include "server/accounts/accounts.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// OWASP's minimum for Argon2id: 19 MiB and 2 passes, one lane.
const unsigned long long kHashPasses = 2;
const size_t kHashMemory = 19u * 1024 * 1024;
static_assert(kHashPasses >= crypto_pwhash_OPSLIMIT_MIN, "passes within libsodium's range");

// Pairs verified before, as keyed digests; the key is drawn once per
// process, so a digest means nothing outside it. Bounded: when full it
// starts over, and the next report of each device pays its hash again.
const size_t kVerifiedLimit = 200000;

struct VerifiedPairs {
    std::mutex mutex;
    unsigned char key[crypto_generichash_KEYBYTES];
    int started = 0;
    std::unordered_set<std::string> digests;
};

VerifiedPairs& Verified() {
    static VerifiedPairs pairs;
    return pairs;
}

void AppendPart(std::string* out, const std::string& part) {
    // Each part behind its length, so no two pairs give the same input.
    uint64_t length = part.size();
    out->append(reinterpret_cast<const char*>(&length), sizeof length);
    out->append(part);
}

std::string PairDigest(const std::string& login, const std::string& password, const std::string& hash) {
    std::string input;
    input.reserve(3 * sizeof(uint64_t) + login.size() + password.size() + hash.size());
    AppendPart(&input, login);
    AppendPart(&input, password);
    AppendPart(&input, hash);
    unsigned char digest[crypto_generichash_BYTES];
    VerifiedPairs& pairs = Verified();
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), pairs.key, sizeof pairs.key);
    sodium_memzero(&input[0], input.size());
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

int IsVerified(const std::string& digest) {
    VerifiedPairs& pairs = Verified();
    std::lock_guard<std::mutex> lock(pairs.mutex);
    return pairs.digests.count(digest) != 0 ? 1 : 0;
}

void RememberVerified(const std::string& digest) {
    VerifiedPairs& pairs = Verified();
    std::lock_guard<std::mutex> lock(pairs.mutex);
    if (pairs.digests.size() >= kVerifiedLimit) pairs.digests.clear();
    pairs.digests.insert(digest);
}

// What can be told without the hash: unknown, locked, or a pair in memory.
// Gives 1 with `result` set when that settles it, 0 when the hash must be
// verified; `account` gets the stored account either way.
int CheckWithoutHash(Store* store, const std::string& login, const std::string& password,
                     const std::string& address, int64_t nowMs, Account* account, LoginResult* result,
                     std::string* digest) {
    int found = 0;
    if (!GetAccount(store, login, account, &found, nullptr)) {
        *result = kLoginStoreFailed;
        return 1;
    }
    if (!found) {
        *result = kLoginUnknown;
        return 1;
    }
    if (account->locked) {
        *result = kLoginLocked;
        return 1;
    }
    int64_t lockedUntil = 0;
    if (!LoginLockedUntil(store, login, address, &lockedUntil, nullptr)) {
        *result = kLoginStoreFailed;
        return 1;
    }
    if (lockedUntil > nowMs) {
        *result = kLoginLocked;
        return 1;
    }
    if (Verified().started) {
        *digest = PairDigest(login, password, account->passwordHash);
        if (IsVerified(*digest)) {
            *result = kLoginOk;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int HashPassword(const std::string& password, std::string* hash) {
    if (sodium_init() < 0) return 0;
    char text[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(text, password.data(), password.size(), kHashPasses, kHashMemory) != 0) return 0;
    *hash = text;
    return 1;
}

int StartAccounts() {
    if (sodium_init() < 0) return 0;
    VerifiedPairs& pairs = Verified();
    std::lock_guard<std::mutex> lock(pairs.mutex);
    if (!pairs.started) {
        randombytes_buf(pairs.key, sizeof pairs.key);
        pairs.started = 1;
    }
    return 1;
}

int CheckLoginWithoutHash(Store* store, const std::string& login, const std::string& password,
                          const std::string& address, int64_t nowMs, LoginResult* result) {
    Account account;
    std::string digest;
    return CheckWithoutHash(store, login, password, address, nowMs, &account, result, &digest);
}

LoginResult CheckLogin(Store* store, const std::string& login, const std::string& password,
                       const std::string& address, int64_t nowMs) {
    Account account;
    LoginResult result = kLoginStoreFailed;
    std::string digest;
    if (CheckWithoutHash(store, login, password, address, nowMs, &account, &result, &digest)) return result;

    if (crypto_pwhash_str_verify(account.passwordHash.c_str(), password.data(), password.size()) == 0) {
        if (!digest.empty()) RememberVerified(digest);
        return kLoginOk;
    }
    int failures = 0;
    if (!RecordLoginFailure(store, login, address, nowMs, kFailureWindowMs, &failures, nullptr)) {
        return kLoginStoreFailed;
    }
    if (failures >= kFailuresBeforeLock &&
        !LockLoginForAddress(store, login, address, nowMs + kAddressLockMs, nullptr)) {
        return kLoginStoreFailed;
    }
    return kLoginWrongPassword;
}
