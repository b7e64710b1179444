// A hook's secret: kept in the store only sealed (libsodium secretbox) under
// a key in a file of its own beside the store, so a copy of the database
// alone does not give it away; and the signature made with it.
#pragma once

#include <string>

#include "server/store/store.h"

struct HookKey {
    unsigned char bytes[32];
};

// Where the key is: `given` (serve's and hook's --hook-key) when not empty,
// else PATH.hook-key beside a SQLite store, else /var/lib/vestrel/hook-key.
std::string HookKeyPath(const StoreLocation& location, const std::string& given);
// Reads the key at `path`. When there is none and `create` is 1, makes one
// (mode 600; made by root, owned as the folder it is in, which is the
// service user's).
int LoadHookKey(const std::string& path, int create, HookKey* key, std::string* error);
// The secret sealed under `key`, as text for the store.
std::string SealHookSecret(const HookKey& key, const std::string& secret);
// 0 when `sealed` was not sealed under `key` (another key file, or changed).
int OpenHookSecret(const HookKey& key, const std::string& sealed, std::string* secret);
// "sha256=" and the hex HMAC-SHA256 of `body` under `secret`: the value of
// X-Vestrel-Signature.
std::string HookSignature(const std::string& secret, const std::string& body);
