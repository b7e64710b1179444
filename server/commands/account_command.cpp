// `vestrel-server account add|passwd|lock|unlock|del|list`: the accounts.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>

#include "server/accounts/accounts.h"
#include "server/commands/commands.h"
#include "text/iso_time.h"
#include "text/clock.h"

namespace {

// Carries out the account subcommands: arguments are checked first, then the store is opened, read
// or changed, and closed before the outcome is printed, so a usage error leaves the database
// untouched. Changes to an existing account mostly go through one shared sequence that looks the
// login up and then calls back for the change itself, while adding, changing settings and listing
// run their own. A failure is printed once, so the helpers' return values also tell the caller
// whether the message is already out. Plain passwords stay inside one helper, which hands back
// only the hash.
const char kAccountHelp[] =
    "Usage: vestrel-server account COMMAND [OPTIONS]\n"
    "Manages the accounts that devices report with and that log in to the web page.\n"
    "\n"
    "  account add LOGIN [--admin] [--password-stdin] [SETTINGS]\n"
    "                                                  a new account\n"
    "  account set LOGIN SETTINGS                      change an account's settings\n"
    "  account passwd LOGIN [--password-stdin]         a new password\n"
    "  account lock LOGIN                              refuse its reports and logins (reply 4)\n"
    "  account unlock LOGIN                            accept them again\n"
    "  account del LOGIN --keep-positions|--remove-positions\n"
    "                                                  remove the account, and its positions if asked\n"
    "  account list                                    every account with its last report\n"
    "\n"
    "The password is typed twice on the terminal (it is not shown), or read as one\n"
    "line from standard input with --password-stdin; never from the command line.\n"
    "\n"
    "Settings:\n"
    "  --interval SECONDS   how often the device reports (default 30); the page calls\n"
    "                       it silent after twice that without a report\n"
    "  --hemisphere N|S     the device sends no sign: S stores its latitudes as south\n"
    "  --meridian E|W       W stores its longitudes as west (defaults N and E)\n"
    "Only reports stored after a change are affected.\n"
    "\n"
    "Every command takes --db PATH (a SQLite file) or --postgres URL; the default is\n"
    "$STATE_DIRECTORY/vestrel-server.db under the service, else ./vestrel-server.db.\n";

// The longest login that Vestrel sends in full.
const size_t kClientLoginBytes = 35;
// The longest expected interval: a day (the device's own limit is larger,
// but a device silent for longer is silent on any page).
const int kMaxIntervalS = 24 * 60 * 60;

// The number after each name is 1 when the option takes a value and 0 when it is a bare flag.
// `account set` passes this table whole, but `account add` copies its entries one by one, so an
// option added here must be added there too.
const OptionSpec kSettingOptions[] = {{"--interval", 1}, {"--hemisphere", 1}, {"--meridian", 1}};
const size_t kSettingOptionCount = sizeof kSettingOptions / sizeof kSettingOptions[0];

// Applies the settings options given to `account`; 0 with `reason` when one
// is malformed. `given` (when not null) is 1 when any was given.
int ReadSettings(const ParsedArgs& parsed, Account* account, int* given, std::string* reason) {
    // Set as soon as an option is present, and passed on only if all of them are well formed: on
    // failure `given` is left unwritten, and `account` may already hold the options read before
    // the bad one. Callers must drop the account then.
    int any = 0;
    if (HasOption(parsed, "--interval")) {
        any = 1;
        const std::string text = OptionValue(parsed, "--interval");
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(text.c_str(), &end, 10);
        // The end pointer must reach the terminator, so 30s and 1.5 are refused although strtol
        // reads a number from their start. 86400 is the largest value taken. errno was cleared
        // above because strtol sets it on overflow but never resets it.
        if (text.empty() || *end != '\0' || errno != 0 || value < 1 || value > kMaxIntervalS) {
            *reason = "--interval takes whole seconds from 1 to " + std::to_string(kMaxIntervalS) + ", not " + text;
            return 0;
        }
        account->intervalS = static_cast<int>(value);
    }
    // Both side options work alike, so one loop serves them from a table. Each row points into
    // `account`, and the loop writes the flag through that pointer: 0 for the plain letter, 1 for
    // the negated one.
    struct Side {
        const char* option;
        const char* plain;
        const char* negated;
        int* flag;
    } sides[] = {{"--hemisphere", "N", "S", &account->south}, {"--meridian", "E", "W", &account->west}};
    for (const Side& side : sides) {
        // An option not given leaves its flag as the caller had it, which is what lets `account
        // set` change one side and keep the other.
        if (!HasOption(parsed, side.option)) continue;
        any = 1;
        std::string value = OptionValue(parsed, side.option);
        // Lower case is accepted too, so s counts as S. The cast to unsigned char is needed
        // because toupper is undefined for negative values, which a plain char may hold. The
        // message below quotes the option again to show what was typed.
        for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (value != side.plain && value != side.negated) {
            *reason = std::string(side.option) + " takes " + side.plain + " or " + side.negated + ", not " +
                      OptionValue(parsed, side.option);
            return 0;
        }
        *side.flag = value == side.negated;
    }
    if (given) *given = any;
    return 1;
}

// An account with interval 60, south set and west clear gives "interval 60 s, hemisphere S,
// meridian E".
std::string DescribeSettings(const Account& account) {
    return "interval " + std::to_string(account.intervalS) + " s, hemisphere " + (account.south ? "S" : "N") +
           ", meridian " + (account.west ? "W" : "E");
}

typedef SubcommandArgs AccountContext;

// Puts "account " before the subcommand's name and fixes the noun for the expected word. `wanted`
// is how many plain words must follow: 1 where a login is named, 0 for the list. On 0 the caller
// must return `exitCode` at once and leave the context unused.
int ParseAccountArgs(const std::string& sub, const std::vector<std::string>& args, const OptionSpec* extra,
                     size_t extraCount, size_t wanted, const char* usage, AccountContext* context, int* exitCode) {
    return ParseSubcommandArgs("account " + sub, args, extra, extraCount, wanted, "a login", usage, context, exitCode);
}

// The account must exist; 0 with a message otherwise.
int RequireAccount(Store* store, const AccountContext& context, const std::string& login, Account* account) {
    // A failed read and a missing account are reported differently, but both return 0 with the
    // message already printed, so callers must not print another.
    std::string error;
    int found = 0;
    if (!GetAccount(store, login, account, &found, &error)) {
        Failure(context.command, error);
        return 0;
    }
    if (!found) {
        Failure(context.command, "no account " + login);
        return 0;
    }
    return 1;
}

// Reads a new password, from standard input if the option asks for it, and turns it into a hash.
// Returns 0 after printing the reason itself: the comma expressions call Failure for its message
// and drop its exit code.
int HashNew(const AccountContext& context, const std::string& login, std::string* hash) {
    std::string password;
    std::string error;
    if (!ReadNewPassword(login, HasOption(context.parsed, "--password-stdin"), &password, &error))
        return Failure(context.command, error), 0;
    const int ok = HashPassword(password, hash);
    // Wiped before the result is looked at, so the plain password is cleared whether or not
    // hashing worked.
    WipeSecret(&password);
    if (!ok) return Failure(context.command, "could not hash the password (out of memory?)"), 0;
    return 1;
}

// Opens the store, makes sure `login` exists, then applies `change` (1, or
// 0 with the reason in its error; -1 when it has said why itself). The
// command's exit code.
int ChangeAccount(const AccountContext& context, const std::string& login,
                  const std::function<int(Store*, std::string*)>& change) {
    std::string error;
    Store* store = OpenCommandStore(context.location, 0, 0, &error);
    if (!store) return Failure(context.command, error);
    Account account;
    // Starts at -1 because RequireAccount prints its own message: when the login is missing,
    // `change` is never called and the command ends with kExitFailed and no second message.
    int changed = -1;
    if (RequireAccount(store, context, login, &account)) changed = change(store, &error);
    // The store is closed here on both paths, so `change` must neither close it nor keep the
    // pointer.
    CloseStore(store);
    if (changed == 0) return Failure(context.command, error);
    return changed == 1 ? kExitOk : kExitFailed;
}

// Checks login and settings before opening the store, and looks for an existing account before
// asking for a password, so nobody types one for a login that is already taken.
int AccountAdd(const std::vector<std::string>& args) {
    static const OptionSpec kExtra[] = {
        {"--admin", 0}, {"--password-stdin", 0}, kSettingOptions[0], kSettingOptions[1], kSettingOptions[2]};
    AccountContext context;
    int exitCode = 0;
    if (!ParseAccountArgs("add", args, kExtra, sizeof kExtra / sizeof kExtra[0], 1,
                          "account add LOGIN [--admin] [--password-stdin] [--interval SECONDS] [--hemisphere N|S] "
                          "[--meridian E|W] [--db PATH | --postgres URL]",
                          &context, &exitCode))
        return exitCode;
    const std::string login = context.parsed.words[0];
    std::string reason;
    if (!IsValidLogin(login, &reason)) return UsageError(context.command, reason);
    Account account;
    int settingsGiven = 0;
    if (!ReadSettings(context.parsed, &account, &settingsGiven, &reason)) return UsageError(context.command, reason);

    // A database that this command makes is removed again when it fails,
    // so a mistyped password leaves nothing behind.
    std::string error;
    const std::string& path = context.location.sqlitePath;
    // Must be worked out before the store is opened: opening may create the file, and then it
    // would always seem to have been there. With a Postgres URL it stays 0, so no file is ever
    // removed.
    const int isNew = context.location.postgresUrl.empty() && access(path.c_str(), F_OK) != 0;
    Store* store = OpenCommandStore(context.location, 1, 0, &error);
    if (!store) return Failure(context.command, error);
    // Every failure after the store is open has to leave through here. It closes the store before
    // unlinking, then removes the database with its SQLite side files, but only if this run
    // created it. An empty message means the reason has already been printed.
    auto fail = [&](const std::string& message) {
        CloseStore(store);
        if (isNew)
            for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
        return message.empty() ? kExitFailed : Failure(context.command, message);
    };
    int found = 0;
    Account existing;
    if (!GetAccount(store, login, &existing, &found, &error)) return fail(error);
    if (found)
        return fail("an account " + login + " exists already (vestrel-server account passwd changes its password)");
    account.login = login;
    account.admin = HasOption(context.parsed, "--admin");
    account.createdMs = WallClockMs();
    // HashNew has printed its own reason by now, hence the empty message.
    if (!HashNew(context, login, &account.passwordHash)) return fail("");
    if (!AddAccount(store, account, &error)) return fail(error);
    CloseStore(store);
    if (isNew) std::printf("Created the database %s.\n", path.c_str());
    std::printf("Added account %s%s%s.\n", login.c_str(), account.admin ? " (admin)" : "",
                settingsGiven ? (": " + DescribeSettings(account)).c_str() : "");
    // Counted in bytes, not characters, so a login with accented letters reaches the limit sooner:
    // 35 bytes pass silently, 36 bring the note. It is only a note on standard error; the account
    // stays and the exit code is still success.
    if (login.size() > kClientLoginBytes)
        std::fprintf(stderr,
                     "vestrel-server account add: note: Vestrel sends at most %zu bytes of a login, so a device cannot "
                     "report as %s; the web page takes it.\n",
                     kClientLoginBytes, login.c_str());
    return kExitOk;
}

int AccountPasswd(const std::vector<std::string>& args) {
    static const OptionSpec kExtra[] = {{"--password-stdin", 0}};
    AccountContext context;
    int exitCode = 0;
    if (!ParseAccountArgs("passwd", args, kExtra, 1, 1,
                          "account passwd LOGIN [--password-stdin] [--db PATH | --postgres URL]", &context, &exitCode))
        return exitCode;
    const std::string login = context.parsed.words[0];
    // The password is asked for inside the callback, after the login has been found, so an unknown
    // login fails without a prompt. The -1 tells ChangeAccount that HashNew has already printed
    // the reason.
    const int result = ChangeAccount(context, login, [&](Store* store, std::string* error) {
        std::string hash;
        if (!HashNew(context, login, &hash)) return -1;
        return SetPasswordHash(store, login, hash, error);
    });
    if (result == kExitOk) std::printf("Changed the password of %s.\n", login.c_str());
    return result;
}

// Reads the settings twice: first into a throwaway account, to refuse bad or absent options before
// the store is opened, then over the stored account. Its second reading can ignore the result
// because the same options have already passed.
int AccountSet(const std::vector<std::string>& args) {
    AccountContext context;
    int exitCode = 0;
    if (!ParseAccountArgs("set", args, kSettingOptions, kSettingOptionCount, 1,
                          "account set LOGIN [--interval SECONDS] [--hemisphere N|S] [--meridian E|W] "
                          "[--db PATH | --postgres URL]",
                          &context, &exitCode))
        return exitCode;
    const std::string login = context.parsed.words[0];
    std::string reason;
    int given = 0;
    Account probe;
    if (!ReadSettings(context.parsed, &probe, &given, &reason)) return UsageError(context.command, reason);
    if (!given) return UsageError(context.command, "give --interval, --hemisphere or --meridian");
    Account changed;
    std::string error;
    Store* store = OpenCommandStore(context.location, 0, 0, &error);
    if (!store) return Failure(context.command, error);
    // What is not given keeps its stored value.
    int ok = RequireAccount(store, context, login, &changed);
    if (ok) {
        ReadSettings(context.parsed, &changed, nullptr, &reason);
        // Here -1 means the reason is in `error` and still has to be printed, while 0 is left for
        // RequireAccount, which has printed its own. ChangeAccount uses these two values the other
        // way round.
        ok = SetAccountSettings(store, changed, &error) ? 1 : -1;
    }
    CloseStore(store);
    if (ok < 0) return Failure(context.command, error);
    if (!ok) return kExitFailed;
    std::printf("Changed %s: %s.\n", login.c_str(), DescribeSettings(changed).c_str());
    if (HasOption(context.parsed, "--hemisphere") || HasOption(context.parsed, "--meridian"))
        std::printf("Positions stored before keep their sign; only new reports take the new one.\n");
    return kExitOk;
}

// Serves both lock and unlock: `locked` is the value stored, and it also picks the subcommand
// name, the usage line and the final message.
int AccountLock(const std::vector<std::string>& args, int locked) {
    AccountContext context;
    int exitCode = 0;
    const char* sub = locked ? "lock" : "unlock";
    const std::string usage = std::string("account ") + sub + " LOGIN [--db PATH | --postgres URL]";
    if (!ParseAccountArgs(sub, args, nullptr, 0, 1, usage.c_str(), &context, &exitCode)) return exitCode;
    const std::string login = context.parsed.words[0];
    const int result = ChangeAccount(context, login, [&](Store* store, std::string* error) {
        return SetAccountLocked(store, login, locked, error);
    });
    if (result == kExitOk)
        std::printf(locked ? "Locked %s: its reports are refused with 4.\n" : "Unlocked %s.\n", login.c_str());
    return result;
}

// Removing an account has no default for its positions: the caller must say whether they stay or
// go.
int AccountDel(const std::vector<std::string>& args) {
    static const OptionSpec kExtra[] = {{"--keep-positions", 0}, {"--remove-positions", 0}};
    AccountContext context;
    int exitCode = 0;
    if (!ParseAccountArgs("del", args, kExtra, 2, 1,
                          "account del LOGIN --keep-positions|--remove-positions [--db PATH | --postgres URL]",
                          &context, &exitCode))
        return exitCode;
    const int keep = HasOption(context.parsed, "--keep-positions");
    const int remove = HasOption(context.parsed, "--remove-positions");
    // Equal when both options are given and when neither is, so one comparison refuses both cases
    // before anything is deleted.
    if (keep == remove)
        return UsageError(context.command, "give one of --keep-positions and --remove-positions");
    const std::string login = context.parsed.words[0];
    const int result = ChangeAccount(context, login, [&](Store* store, std::string* error) {
        return DeleteAccount(store, login, remove, error);
    });
    if (result == kExitOk)
        std::printf(remove ? "Removed account %s and its positions.\n" : "Removed account %s; its positions are kept.\n",
                    login.c_str());
    return result;
}

int AccountList(const std::vector<std::string>& args) {
    AccountContext context;
    int exitCode = 0;
    if (!ParseAccountArgs("list", args, nullptr, 0, 0, "account list [--db PATH | --postgres URL]", &context,
                          &exitCode))
        return exitCode;
    std::string error;
    Store* store = OpenCommandStore(context.location, 0, 0, &error);
    if (!store) return Failure(context.command, error);
    std::vector<Account> accounts;
    std::vector<Position> latest;
    // The second read runs only if the first succeeded, so `error` holds the reason of the read
    // that failed. Both results are held in memory, which allows the store to be closed before
    // printing.
    const int ok = ListAccounts(store, &accounts, &error) && LatestPositions(store, "", &latest, &error);
    CloseStore(store);
    if (!ok) return Failure(context.command, error);

    // Joins positions to accounts by login. The table below walks the accounts, so a position
    // whose login has no account, as after a removal that kept positions, adds no row.
    std::map<std::string, int64_t> lastReport;
    for (const Position& position : latest) lastReport[position.login] = position.receivedMs;
    // Five is the length of the heading LOGIN, so the column never gets narrower than its title
    // and grows to the longest login in bytes.
    size_t width = 5;
    for (const Account& account : accounts) width = account.login.size() > width ? account.login.size() : width;
    std::printf("%-*s  %-6s  %-5s  %-8s  %-4s  %-24s  %s\n", static_cast<int>(width), "LOGIN", "LOCKED", "ADMIN",
                "INTERVAL", "SIDE", "CREATED", "LAST REPORT");
    for (const Account& account : accounts) {
        const auto last = lastReport.find(account.login);
        // The unit is joined on first so that the padding to eight columns covers number and
        // letter together, as in "30s".
        const std::string interval = std::to_string(account.intervalS) + "s";
        const std::string side = std::string(account.south ? "S" : "N") + (account.west ? "W" : "E");
        // An account without a position shows a dash. The strings returned by FormatIsoTime are
        // temporaries that last until this whole call ends, so their c_str pointers are valid here
        // but could not be stored in variables beforehand.
        std::printf("%-*s  %-6s  %-5s  %-8s  %-4s  %-24s  %s\n", static_cast<int>(width), account.login.c_str(),
                    account.locked ? "yes" : "no", account.admin ? "yes" : "no", interval.c_str(), side.c_str(),
                    FormatIsoTime(account.createdMs).c_str(),
                    last == lastReport.end() ? "-" : FormatIsoTime(last->second).c_str());
    }
    return kExitOk;
}

}  // namespace

// Picks the subcommand by the first word and returns its exit code for the process. Help is
// recognised here only as that first word; anything later goes to the subcommand's own parsing.
int RunAccountCommand(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError("account", "needs a command: add, passwd, set, lock, unlock, del or list");
    const std::string& sub = args[0];
    // Leaves out the subcommand's name, so its parser sees only options and words. Stepping past
    // begin() relies on the check for an empty list above.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (sub == "--help" || sub == "-h" || sub == "help") {
        std::fputs(kAccountHelp, stdout);
        return kExitOk;
    }
    if (sub == "add") return AccountAdd(rest);
    if (sub == "passwd") return AccountPasswd(rest);
    if (sub == "set") return AccountSet(rest);
    if (sub == "lock") return AccountLock(rest, 1);
    if (sub == "unlock") return AccountLock(rest, 0);
    if (sub == "del") return AccountDel(rest);
    if (sub == "list") return AccountList(rest);
    return UsageError("account", "unknown command " + sub);
}
