/*
 * Keeps the key that seals the hooks' secrets, and uses it. LoadHookKey reads the key file or,
 * when asked, makes it through MakeKey. SealHookSecret and OpenHookSecret are inverses under that
 * key; the text between them is the hex of nonce, authentication tag and ciphertext, in that
 * order. HookSignature works with the opened secret, not with the key.
 */
#include "server/hooks/hook_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

static_assert(sizeof(HookKey::bytes) == crypto_secretbox_KEYBYTES, "a secretbox key");

std::string Hex(const unsigned char* bytes, size_t size) {
    std::vector<char> text(size * 2 + 1);
    sodium_bin2hex(text.data(), text.size(), bytes, size);
    return std::string(text.data(), size * 2);
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Loops because read may return fewer bytes than asked. A file under 32 bytes fails, bytes after
// the 32nd are not looked at, and on failure `key` may be partly filled.
int ReadKey(int fd, const std::string& path, HookKey* key, std::string* error) {
    size_t got = 0;
    while (got < sizeof key->bytes) {
        ssize_t n = read(fd, key->bytes + got, sizeof key->bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "the hook key " + path + " is not a key (" + std::to_string(got) + " bytes)";
            return 0;
        }
        got += static_cast<size_t>(n);
    }
    return 1;
}

int MakeKey(const std::string& path, HookKey* key, std::string* error) {
    // O_EXCL fails with EEXIST when the file is there, so an existing key is not overwritten;
    // LoadHookKey looks for that errno.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot make the hook key " + path + ": " + std::strerror(errno);
        return 0;
    }
    crypto_secretbox_keygen(key->bytes);
    struct stat folder;
    // A short write counts as a failure. The sync comes before success is reported, since secrets
    // sealed under a key that is then lost could not be opened again.
    int ok = write(fd, key->bytes, sizeof key->bytes) == static_cast<ssize_t>(sizeof key->bytes) && fsync(fd) == 0;
    // Root makes it for the service, which reads it after dropping to its user.
    if (ok && geteuid() == 0 && stat(FolderOf(path).c_str(), &folder) == 0 && folder.st_uid != 0)
        ok = fchown(fd, folder.st_uid, folder.st_gid) == 0;
    if (!ok) *error = "cannot write the hook key " + path + ": " + std::strerror(errno);
    close(fd);
    // A file left half written would be found by the next LoadHookKey and refused by ReadKey.
    if (!ok) unlink(path.c_str());
    return ok;
}

}  // namespace

std::string HookKeyPath(const StoreLocation& location, const std::string& given) {
    if (!given.empty()) return given;
    if (location.postgresUrl.empty()) return location.sqlitePath + ".hook-key";
    return "/var/lib/vestrel/hook-key";
}

int LoadHookKey(const std::string& path, int create, HookKey* key, std::string* error) {
    std::string why;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            int ok = ReadKey(fd, path, key, &why);
            close(fd);
            if (!ok && error) *error = why;
            return ok;
        }
        // Only a missing file leads to a new key; one that is there but cannot be opened, say for
        // lack of permission, is an error.
        if (errno != ENOENT || !create) break;
        if (MakeKey(path, key, &why)) return 1;
        // Another process made it first: read theirs.
        if (errno != EEXIST) break;
    }
    if (error) *error = why.empty() ? "cannot read the hook key " + path + ": " + std::strerror(errno) : why;
    return 0;
}

// A fresh random nonce each time makes the same secret seal to different text. A 10-byte secret
// gives 24 + 16 + 10 = 50 bytes, so 100 hex characters.
std::string SealHookSecret(const HookKey& key, const std::string& secret) {
    std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
    randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), sealed.data(),
                          key.bytes);
    std::string text = Hex(sealed.data(), sealed.size());
    sodium_memzero(sealed.data(), sealed.size());
    return text;
}

int OpenHookSecret(const HookKey& key, const std::string& sealed, std::string* secret) {
    std::vector<unsigned char> bytes(sealed.size() / 2 + 1);
    size_t size = 0;
    // The length is tested before the subtractions below, which would wrap for fewer than 40
    // bytes.
    if (sodium_hex2bin(bytes.data(), bytes.size(), sealed.data(), sealed.size(), nullptr, &size, nullptr) != 0 ||
        size < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return 0;
    }
    // One byte more than the secret, so the buffer is not empty even for an empty secret; the
    // assign below leaves it out.
    std::vector<unsigned char> plain(size - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES + 1);
    if (crypto_secretbox_open_easy(plain.data(), bytes.data() + crypto_secretbox_NONCEBYTES,
                                   size - crypto_secretbox_NONCEBYTES, bytes.data(), key.bytes) != 0) {
        return 0;
    }
    secret->assign(reinterpret_cast<const char*>(plain.data()), plain.size() - 1);
    sodium_memzero(plain.data(), plain.size());
    return 1;
}

// The init, update and final calls take a secret of any length, where the one-call
// crypto_auth_hmacsha256 wants exactly 32 bytes. `body` must be the very bytes that are sent.
std::string HookSignature(const std::string& secret, const std::string& body) {
    crypto_auth_hmacsha256_state state;
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    crypto_auth_hmacsha256_final(&state, mac);
    return "sha256=" + Hex(mac, sizeof mac);
}
