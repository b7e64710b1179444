// The web layer on a real SQLite store, driven line by line from standard
// input, for the browser tests:
//   web_test_server DB_PATH [--listen ADDR:PORT] [--tiles URL|none]
//                   [--request-timeout-ms MS] [--max-connections N]
//                   [--trusted-proxy ADDR[/BITS]]...
// prints "port N" once the page is served, then takes commands:
//   account LOGIN PASSWORD [admin]    a new account
//   accounts PREFIX N PASSWORD        N accounts PREFIX0000.. sharing one hash
//                                     (fleets for the page's tests)
//   add LOGIN LAT LON SPEED [MS]      one committed position, received at MS
//                                     (now when not given); prints "added ID MS"
//   addmany LOGIN N FIRST_MS STEP_MS  N positions in one commit
//   session LOGIN TOKEN_HEX EXPIRES   a session with a known token (tests of
//                                     expiry), EXPIRES in UTC ms
//   lock LOGIN 0|1                    the administrator's lock
//   settings LOGIN INTERVAL_S N|S E|W the account's interval and hemisphere
//   failhash 0|1                      whether a hash's memory cannot be had
//   quit
// Each command answers one line: "ok ...", or "error MESSAGE".
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "server/accounts/accounts.h"
#include "server/accounts/login_pool.h"
#include "server/store/store.h"
#include "server/web/web.h"

static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

static std::string TokenDigest(const std::string& hex) {
    unsigned char token[32];
    size_t length = 0;
    if (sodium_hex2bin(token, sizeof token, hex.c_str(), hex.size(), nullptr, &length, nullptr) != 0 ||
        length != sizeof token) {
        return "";
    }
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, token, sizeof token, nullptr, 0);
    char text[65];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
}

static std::string RunCommand(Store* store, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string error;
    if (command == "account") {
        Account account;
        std::string password, flag;
        words >> account.login >> password >> flag;
        account.admin = flag == "admin";
        account.createdMs = NowMs();
        if (!HashPassword(password, &account.passwordHash)) return "error cannot hash";
        if (!AddAccount(store, account, &error)) return "error " + error;
        return "ok";
    }
    if (command == "accounts") {
        std::string prefix, password;
        int count = 0;
        words >> prefix >> count >> password;
        if (!words || count < 1 || count > 100000) return "error usage: accounts PREFIX N PASSWORD";
        Account account;
        account.createdMs = NowMs();
        if (!HashPassword(password, &account.passwordHash)) return "error cannot hash";
        for (int i = 0; i < count; ++i) {
            char number[16];
            std::snprintf(number, sizeof number, "%04d", i);
            account.login = prefix + number;
            if (!AddAccount(store, account, &error)) return "error " + error;
        }
        return "ok";
    }
    if (command == "add" || command == "addmany") {
        // addmany LOGIN COUNT FIRST_MS STEP_MS: one commit of COUNT positions
        // along a line, for ranges longer than one page.
        Position position;
        long long count = 1, stepMs = 0;
        std::string ms;
        words >> position.login;
        if (command == "addmany") {
            words >> count >> position.receivedMs >> stepMs;
            position.latitude = 50;
            position.longitude = 10;
            position.speed = 1;
        } else {
            words >> position.latitude >> position.longitude >> position.speed;
        }
        if (!words || count < 1) return "error usage: add LOGIN LAT LON SPEED [MS] | addmany LOGIN N MS STEP";
        if (command == "add") {
            words >> ms;
            position.receivedMs = ms.empty() ? NowMs() : std::atoll(ms.c_str());
        }
        position.address = "127.0.0.1";
        std::vector<Position> batch;
        for (long long i = 0; i < count; ++i) {
            batch.push_back(position);
            position.receivedMs += stepMs;
            position.latitude += 0.0001;
        }
        if (!AppendPositions(store, &batch, &error)) return "error " + error;
        return "ok added " + std::to_string(batch.back().id) + " " + std::to_string(batch.back().receivedMs);
    }
    if (command == "session") {
        std::string login, token;
        long long expires = 0;
        words >> login >> token >> expires;
        std::string digest = TokenDigest(token);
        if (digest.empty()) return "error the token is 64 hex digits";
        if (!AddSession(store, digest, login, expires, &error)) return "error " + error;
        return "ok";
    }
    if (command == "lock") {
        std::string login;
        int locked = 0;
        words >> login >> locked;
        if (!SetAccountLocked(store, login, locked, &error)) return "error " + error;
        return "ok";
    }
    if (command == "settings") {
        Account account;
        std::string hemisphere, meridian;
        words >> account.login >> account.intervalS >> hemisphere >> meridian;
        account.south = hemisphere == "S";
        account.west = meridian == "W";
        if (!SetAccountSettings(store, account, &error)) return "error " + error;
        return "ok";
    }
    if (command == "failhash") {
        int fail = 0;
        words >> fail;
        FailHashMemoryForTest(fail);
        return "ok";
    }
    return "error unknown command " + command;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: web_test_server DB_PATH [--listen ADDR:PORT] [--tiles URL|none] [--leaflet DIR] [...]\n");
        return 2;
    }
    WebOptions options;
    options.listen = "127.0.0.1:0";
    options.tiles = "none";
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--listen") {
            options.listen = argv[i + 1];
        } else if (name == "--tiles") {
            options.tiles = argv[i + 1];
        } else if (name == "--leaflet") {
            options.leafletDir = argv[i + 1];
        } else if (name == "--request-timeout-ms") {
            options.requestTimeoutMs = std::atoll(argv[i + 1]);
        } else if (name == "--max-connections") {
            options.maxConnections = std::atoi(argv[i + 1]);
        } else if (name == "--trusted-proxy") {
            options.trustedProxies.push_back(argv[i + 1]);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    std::string error;
    StoreLocation location;
    location.sqlitePath = argv[1];
    Store* store = OpenStore(location, 1, &error);
    if (!store) {
        std::fprintf(stderr, "cannot open the store: %s\n", error.c_str());
        return 1;
    }
    if (!StartAccounts()) {
        std::fprintf(stderr, "cannot start the accounts\n");
        return 1;
    }
    LoginPool* logins = StartLoginPool(store, LoginPoolOptions());
    if (!logins) {
        std::fprintf(stderr, "cannot start the login pool\n");
        return 1;
    }
    WebServer* web = StartWeb(store, logins, options, &error);
    if (!web) {
        std::fprintf(stderr, "%s\n", error.c_str());
        StopLoginPool(logins);
        CloseStore(store);
        return 1;
    }
    std::cout << "port " << WebListenPort(web) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line.empty()) continue;
        std::cout << RunCommand(store, line) << std::endl;
    }
    StopWeb(web);
    StopLoginPool(logins);
    CloseStore(store);
    return 0;
}
