// `vestrel-server migrate`: upgrades the store's schema in place.
#include <cstdio>

#include "server/commands/commands.h"

namespace {

const char kMigrateHelp[] =
    "Usage: vestrel-server migrate [--db PATH | --postgres URL]\n"
    "Upgrades the database to this program's schema, in place, and says from which\n"
    "version to which. Stop every server on the database first.\n";

// The store's refusal of an older schema says "schema version N"; the
// store interface has no other way to tell the version before upgrading.
int VersionNamedIn(const std::string& message) {
    const std::string marker = "schema version ";
    const size_t at = message.find(marker);
    if (at == std::string::npos) return 0;
    int version = 0;
    for (size_t i = at + marker.size(); i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
        version = version * 10 + (message[i] - '0');
        if (version > 1000000) return 0;
    }
    return version;
}

}  // namespace

int RunMigrateCommand(const std::vector<std::string>& args) {
    const std::string command = "migrate";
    ParsedArgs parsed;
    if (!ParseArgs(command, args, kStoreOptions, 2, &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kMigrateHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);
    StoreLocation location;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);

    // Opened first without upgrading: a current store opens, an older one
    // is refused with a message that names the version it found.
    Store* store = OpenCommandStore(location, 0, 0, &error);
    if (store) {
        const int version = StoreSchemaVersion(store);
        CloseStore(store);
        std::printf("%s: schema version %d, the current one; nothing to do.\n",
                    DescribeStoreLocation(location).c_str(), version);
        return kExitOk;
    }
    const int found = VersionNamedIn(error);
    store = OpenCommandStore(location, 0, 1, &error);
    if (!store) return Failure(command, error);
    const int after = StoreSchemaVersion(store);
    CloseStore(store);
    if (found > 0)
        std::printf("%s: upgraded the schema from version %d to version %d.\n", DescribeStoreLocation(location).c_str(),
                    found, after);
    else
        std::printf("%s: upgraded the schema to version %d.\n", DescribeStoreLocation(location).c_str(), after);
    return kExitOk;
}
