// Built only while the accounts layer (accounts/accounts.cpp) is not in the
// tree: the same Argon2id hash it makes, so accounts made now stay good.
#include <sodium.h>

#include "server/accounts/accounts.h"

int HashPassword(const std::string& password, std::string* hash) {
    if (sodium_init() < 0) return 0;
    char out[crypto_pwhash_STRBYTES];
    const unsigned long long ops = crypto_pwhash_OPSLIMIT_MODERATE > 2 ? crypto_pwhash_OPSLIMIT_MODERATE : 2;
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, 64u << 20) != 0) return 0;
    hash->assign(out);
    return 1;
}
