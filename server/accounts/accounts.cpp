#include "server/accounts/accounts.h"

#include <arpa/inet.h>
#include <argon2.h>
#include <sodium.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "server/metrics/metrics.h"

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

// libsodium maps and unmaps a verification's 19 MiB on every call; in one
// process those changes of the address space take its lock in turn, so the
// hash threads of a burst verified one at a time (bench/README.md has the
// figures). libargon2 computes the same Argon2id in memory given to it:
// a hash thread keeps its area between verifications (KeepHashMemory).
// The area is mapped and unmapped, not taken from malloc: glibc keeps
// freed blocks of this size in its arenas, so memory of a burst would stay.
struct HashArea {
    uint8_t* memory = nullptr;
    size_t size = 0;
    int keep = 0;
    ~HashArea() {
        if (memory != nullptr) munmap(memory, size);
    }
};
thread_local HashArea hashArea;

std::atomic<int> hashMemoryFails{0};

int TakeHashArea(uint8_t** memory, size_t bytes) {
    if (hashArea.size < bytes) {
        ReleaseHashMemory();
        void* area = MAP_FAILED;
        if (!hashMemoryFails.load()) {
            area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        }
        if (area != MAP_FAILED) {
            hashArea.memory = static_cast<uint8_t*>(area);
            hashArea.size = bytes;
        }
    }
    *memory = hashArea.memory;  // null: libargon2 reports the allocation error
    return 0;
}

// libargon2 has wiped the area already; it is kept for the next one.
void KeepHashArea(uint8_t*, size_t) {}

// Reads decimal digits (no sign, no blanks) up to `stop`.
int ReadNumber(const char** at, char stop, uint32_t* value) {
    const char* p = *at;
    uint64_t v = 0;
    if (*p < '0' || *p > '9') return 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > 0xffffffffu) return 0;
        ++p;
    }
    if (*p != stop) return 0;
    *value = static_cast<uint32_t>(v);
    *at = p + 1;
    return 1;
}

int ReadBase64(const char** at, char stop, unsigned char* out, size_t capacity, size_t* length) {
    const char* end = std::strchr(*at, stop);
    if (end == nullptr) end = *at + std::strlen(*at);
    if (stop != '\0' && *end != stop) return 0;
    if (sodium_base642bin(out, capacity, *at, static_cast<size_t>(end - *at), nullptr, length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
        return 0;
    }
    *at = *end != '\0' ? end + 1 : end;
    return 1;
}

// Verifies a "$argon2id$v=19$m=M,t=T,p=L$SALT$HASH" string as libsodium
// writes it (or "$argon2i$..."): 1 the password matches, 0 it does not, -1
// another form (for libsodium to judge), -2 it could not be computed (no
// memory for it). libsodium's own verify reads a failed allocation as a
// mismatch, so every Argon2 form it writes is computed here.
int VerifyArgon2(const std::string& encoded, const std::string& password) {
    const char* at = encoded.c_str();
    const char kPrefixId[] = "$argon2id$v=19$m=";
    const char kPrefixI[] = "$argon2i$v=19$m=";
    argon2_type type = Argon2_id;
    if (std::strncmp(at, kPrefixId, sizeof kPrefixId - 1) == 0) {
        at += sizeof kPrefixId - 1;
    } else if (std::strncmp(at, kPrefixI, sizeof kPrefixI - 1) == 0) {
        at += sizeof kPrefixI - 1;
        type = Argon2_i;
    } else {
        return -1;
    }
    uint32_t memoryKib = 0, passes = 0, lanes = 0;
    if (!ReadNumber(&at, ',', &memoryKib) || std::strncmp(at, "t=", 2) != 0) return -1;
    at += 2;
    if (!ReadNumber(&at, ',', &passes) || std::strncmp(at, "p=", 2) != 0) return -1;
    at += 2;
    unsigned char salt[64], expected[64], computed[64];
    size_t saltLength = 0, hashLength = 0;
    if (!ReadNumber(&at, '$', &lanes) || lanes < 1 || lanes > 255 ||
        !ReadBase64(&at, '$', salt, sizeof salt, &saltLength) ||
        !ReadBase64(&at, '\0', expected, sizeof expected, &hashLength) || *at != '\0' ||
        password.size() > 0xffffffffu) {
        return -1;
    }
    argon2_context context;
    std::memset(&context, 0, sizeof context);
    context.out = computed;
    context.outlen = static_cast<uint32_t>(hashLength);
    context.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
    context.pwdlen = static_cast<uint32_t>(password.size());
    context.salt = salt;
    context.saltlen = static_cast<uint32_t>(saltLength);
    context.t_cost = passes;
    context.m_cost = memoryKib;
    context.lanes = lanes;  // computed one after another, on this thread
    context.threads = 1;
    context.version = ARGON2_VERSION_13;
    context.allocate_cbk = TakeHashArea;
    context.free_cbk = KeepHashArea;
    context.flags = ARGON2_DEFAULT_FLAGS;
    int computedOk = argon2_ctx(&context, type);
    if (computedOk == ARGON2_MEMORY_ALLOCATION_ERROR) return -2;
    // Out-of-range parameters are libargon2's to refuse, and then libsodium's.
    if (computedOk != ARGON2_OK) return -1;
    int match = sodium_memcmp(computed, expected, hashLength) == 0 ? 1 : 0;
    sodium_memzero(computed, sizeof computed);
    return match;
}


// What can be told without the hash: unknown, locked, or a pair in memory.
// Gives 1 with `result` set when that settles it, 0 when the hash must be
// verified; `account` gets the stored account either way.
int CheckWithoutHash(Store* store, const std::string& login, const std::string& password,
                     const std::string& address, int64_t nowMs, Account* account, LoginResult* result,
                     std::string* digest) {
    int found = 0;
    int64_t lockedUntil = 0;
    if (!GetAccountAndAddressLock(store, login, address, account, &found, &lockedUntil, nullptr)) {
        CountStoreError();
        *result = kLoginStoreFailed;
        return 1;
    }
    if (!found) {
        *result = kLoginUnknown;
        return 1;
    }
    if (account->locked || lockedUntil > nowMs) {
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
                          const std::string& address, int64_t nowMs, LoginResult* result, Account* read) {
    Account account;
    std::string digest;
    const int settled =
        CheckWithoutHash(store, login, password, AddressGroup(address), nowMs, &account, result, &digest);
    if (read) *read = account;
    return settled;
}

LoginResult CheckLogin(Store* store, const std::string& login, const std::string& password, const std::string& address,
                       int64_t nowMs, Account* read) {
    Account scratch;
    Account& account = read ? *read : scratch;
    LoginResult result = kLoginStoreFailed;
    std::string digest;
    const std::string group = AddressGroup(address);
    if (CheckWithoutHash(store, login, password, group, nowMs, &account, &result, &digest)) return result;

    int match = VerifyPasswordHash(account.passwordHash, password);
    // Not verified is not a wrong password: nothing is counted against it.
    if (match < 0) return kLoginStoreFailed;
    if (match) {
        if (!digest.empty()) RememberVerified(digest);
        return kLoginOk;
    }
    int failures = 0;
    if (!RecordLoginFailure(store, login, group, nowMs, kFailureWindowMs, &failures, nullptr)) {
        CountStoreError();
        return kLoginStoreFailed;
    }
    if (failures >= kFailuresBeforeLock &&
        !LockLoginForAddress(store, login, group, nowMs + kAddressLockMs, nullptr)) {
        CountStoreError();
        return kLoginStoreFailed;
    }
    return kLoginWrongPassword;
}

int VerifyPasswordHash(const std::string& hash, const std::string& password) {
    int match = VerifyArgon2(hash, password);
    if (!hashArea.keep) ReleaseHashMemory();
    if (match == -2) return -1;
    if (match >= 0) return match;
    // Other forms (scrypt, or none at all). A damaged hash never passes: it
    // reads as a wrong password. libsodium sets ENOMEM where it can tell.
    errno = 0;
    if (crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0) return 1;
    return errno == ENOMEM ? -1 : 0;
}

std::string AddressGroup(const std::string& address) {
    in6_addr v6;
    in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return address;
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        inet_ntop(AF_INET, v6.s6_addr + 12, text, sizeof text);
        return text;
    }
    // A /64 is what one subscriber is given: all of it is one sender.
    std::memset(v6.s6_addr + 8, 0, 8);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

void FormatPeerAddress(const sockaddr_storage& peer, char* out) {
    out[0] = 0;
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr, out, INET6_ADDRSTRLEN);
        return;
    }
    if (peer.ss_family != AF_INET6) return;
    const in6_addr* a = &reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a)) {
        inet_ntop(AF_INET, a->s6_addr + 12, out, INET6_ADDRSTRLEN);
    } else {
        inet_ntop(AF_INET6, a, out, INET6_ADDRSTRLEN);
    }
}

void KeepHashMemory(int keep) { hashArea.keep = keep; }

void ReleaseHashMemory() {
    if (hashArea.memory != nullptr) munmap(hashArea.memory, hashArea.size);
    hashArea.memory = nullptr;
    hashArea.size = 0;
}

void FailHashMemoryForTest(int fail) { hashMemoryFails.store(fail); }
