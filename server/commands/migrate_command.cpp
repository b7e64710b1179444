// `vestrel-server migrate`: upgrades the store's schema in place.
#include <cstdio>

#include "server/commands/commands.h"

namespace {

const char kMigrateHelp[] =
    "Usage: vestrel-server migrate [--db PATH | --postgres URL]\n"
    "Upgrades the database to this program's schema, in place, and says from which\n"
    "version to which. Stop every server on the database first.\n";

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

    // Opened first without upgrading, to learn the version found: a store
    // that is older is refused then, and that refusal is what we expect.
    int before = 0;
    Store* store = OpenCommandStore(location, 0, 0, &error);
    if (store) {
        before = StoreSchemaVersion(store);
        CloseStore(store);
        std::printf("%s: schema version %d, the current one; nothing to do.\n",
                    DescribeStoreLocation(location).c_str(), before);
        return kExitOk;
    }
    store = OpenCommandStore(location, 0, 1, &error);
    if (!store) return Failure(command, error);
    const int after = StoreSchemaVersion(store);
    CloseStore(store);
    std::printf("%s: upgraded the schema to version %d.\n", DescribeStoreLocation(location).c_str(), after);
    return kExitOk;
}
