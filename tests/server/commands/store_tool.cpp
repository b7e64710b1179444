// A test's hands inside a store: fills it with positions as the listener
// would, and checks a stored password hash, without a running server.
//   store_tool DB append LOGIN COUNT START_MS STEP_MS   positions on a line
//   store_tool DB verify LOGIN PASSWORD                 0 when the hash matches
//   store_tool DB make-version N                        a new store as an older
//                                                       vestrel-server left it
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/store/sqlite/sqlite_schema.h"
#include "server/store/store.h"

namespace {

// Positions of a walk from 47.5 N 8.5 E towards the south-west, so that
// south and west (negative) values and noisy speeds are exported too.
Position PositionAt(const std::string& login, long long index, long long startMs, long long stepMs) {
    Position position;
    position.login = login;
    position.receivedMs = startMs + index * stepMs;
    position.latitude = 47.5 - static_cast<double>(index % 100000) * 0.001;
    position.longitude = 8.5 - static_cast<double>(index % 100000) * 0.0002;
    position.speed = static_cast<double>(static_cast<float>(0.1 * static_cast<double>(index % 70)));
    position.address = index % 2 ? "192.0.2.7" : "2001:db8::1";
    return position;
}

int Append(Store* store, const std::string& login, long long count, long long startMs, long long stepMs) {
    const long long kBatch = 5000;  // a commit of the listener's size, and memory kept small
    for (long long first = 0; first < count; first += kBatch) {
        std::vector<Position> batch;
        for (long long i = first; i < count && i < first + kBatch; ++i)
            batch.push_back(PositionAt(login, i, startMs, stepMs));
        std::string error;
        if (!AppendPositions(store, &batch, &error)) {
            std::fprintf(stderr, "store_tool: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

int Verify(Store* store, const std::string& login, const std::string& password) {
    Account account;
    int found = 0;
    std::string error;
    if (!GetAccount(store, login, &account, &found, &error) || !found) {
        std::fprintf(stderr, "store_tool: no account %s %s\n", login.c_str(), error.c_str());
        return 2;
    }
    if (account.passwordHash.compare(0, 10, "$argon2id$") != 0) {
        std::fprintf(stderr, "store_tool: not an Argon2id hash\n");
        return 3;
    }
    if (sodium_init() < 0) return 4;
    return crypto_pwhash_str_verify(account.passwordHash.c_str(), password.data(), password.size()) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: store_tool DB append|verify ...\n", stderr);
        return 64;
    }
    StoreLocation location;
    location.sqlitePath = argv[1];
    const std::string action = argv[2];
    std::string error;
    if (action == "make-version") {
        if (SqliteCreateSchemaAt(argv[1], std::atoi(argv[3]), &error)) return 0;
        std::fprintf(stderr, "store_tool: %s\n", error.c_str());
        return 5;
    }
    Store* store = OpenStore(location, 0, &error);
    if (!store) {
        std::fprintf(stderr, "store_tool: %s\n", error.c_str());
        return 5;
    }
    int status = 64;
    if (action == "append" && argc == 7)
        status = Append(store, argv[3], std::atoll(argv[4]), std::atoll(argv[5]), std::atoll(argv[6]));
    else if (action == "verify" && argc == 5)
        status = Verify(store, argv[3], argv[4]);
    CloseStore(store);
    return status;
}
