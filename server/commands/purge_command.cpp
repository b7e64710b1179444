// `vestrel-server purge`: removes old positions.
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "server/commands/commands.h"
#include "text/iso_time.h"

namespace {

// The day and time forms named here are repeated in the error for a bad --before; keep the two in
// step.
const char kPurgeHelp[] =
    "Usage: vestrel-server purge --before TIME [--login LOGIN] [--db PATH | --postgres URL]\n"
    "Removes the positions received before TIME (of the account LOGIN alone when\n"
    "given) and says how many. TIME is a day, 2026-12-01 (its start, UTC), or a\n"
    "time such as 2026-12-01T12:00Z or 2026-12-01T13:00+01:00. (--user, the old\n"
    "name of --login, is still taken.)\n";

}  // namespace

// Works in three steps: the whole command line is checked, a given login is looked up, and only
// then are positions removed. Nothing is deleted on a usage error or an unknown login.
int RunPurgeCommand(const std::vector<std::string>& args) {
    const std::string command = "purge";
    // The store options are shared with other commands. --user is an alias of --login, so the code
    // below asks for --login alone.
    const OptionSpec specs[] = {kStoreOptions[0], kStoreOptions[1], {"--before", 1}, {"--login", 1, 0, "--user"}};
    ParsedArgs parsed;
    if (!ParseArgs(command, args, specs, sizeof specs / sizeof specs[0], &parsed)) return kExitUsage;
    // Comes before the check for --before, so that --help works by itself.
    if (parsed.help) {
        std::fputs(kPurgeHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);
    // There is no default: a purge without a stated limit is refused.
    if (!HasOption(parsed, "--before")) return UsageError(command, "needs --before");
    int64_t beforeMs = 0;
    // The limit becomes milliseconds since 1970 in UTC: 2026-12-01 gives 1796083200000.
    if (!ParseIsoTime(OptionValue(parsed, "--before"), &beforeMs))
        return UsageError(command, "--before is not a day like 2026-12-01 or a time like 2026-12-01T12:00Z: \"" +
                                       OptionValue(parsed, "--before") + "\"");
    const std::string login = OptionValue(parsed, "--login");
    // An empty login means every account further down, so --login "" (an unset variable in a
    // script, say) must stop here or it would purge them all.
    if (HasOption(parsed, "--login") && login.empty()) return UsageError(command, "--login needs a login");

    StoreLocation location;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);
    Store* store = OpenCommandStore(location, 0, 0, &error);
    if (!store) return Failure(command, error);
    if (!login.empty()) {
        // As export does: a login that was mistyped removes nothing, and says so.
        int known = 0;
        // INT64_MIN leaves the range open at its start, so the look-up covers the same span as the
        // purge. A return of 0 is a store error, while known at 0 means the login was not found.
        if (!LoginKnown(store, login, INT64_MIN, beforeMs, &known, &error)) {
            CloseStore(store);
            return Failure(command, error);
        }
        if (!known) {
            CloseStore(store);
            return Failure(command,
                           "no account " + login + ", and no positions of it before " + FormatIsoTime(beforeMs));
        }
    }
    int64_t removed = 0;
    const int ok = PurgePositions(store, login, beforeMs, &removed, &error);
    CloseStore(store);
    if (!ok) return Failure(command, error);
    // Zero removed is still a success. The ending follows the count: "1 position", but "0
    // positions".
    std::printf("Removed %" PRId64 " position%s received before %s%s%s.\n", removed, removed == 1 ? "" : "s",
                FormatIsoTime(beforeMs).c_str(), login.empty() ? "" : " by ", login.c_str());
    return kExitOk;
}
