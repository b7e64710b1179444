// `vestrel-server hook add|list|del`: the webhooks that events are posted to.
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "server/commands/commands.h"
#include "server/hooks/hook_secret.h"
#include "server/hooks/http_post.h"
#include "text/clock.h"
#include "text/iso_time.h"

namespace {

// Printed by RunHookCommand when the first word is --help, -h or help. The kinds are listed here
// by hand, as they are in ParseKinds' error message, so a change to kKinds has to be made in both.
const char kHookHelp[] =
    "Usage: vestrel-server hook COMMAND [OPTIONS]\n"
    "The URLs that every event (a device entering or leaving a zone, going silent\n"
    "and back, too fast) is posted to as JSON, at least once, from the store.\n"
    "\n"
    "  hook add URL [--kinds KIND,...] [--secret-stdin]   a new hook (http:// or https://)\n"
    "  hook list                                          each hook, its backlog and errors\n"
    "  hook del ID                                        remove a hook and its backlog\n"
    "\n"
    "  --kinds KIND,...   only these: enter, leave, silent, back, overspeed (default all)\n"
    "  --secret-stdin     read a secret (one line) from standard input: each post then\n"
    "                     carries X-Vestrel-Signature: sha256=HMAC-SHA256 of its body\n"
    "  --hook-key FILE    the key the secrets are sealed with in the store (default\n"
    "                     PATH.hook-key beside a SQLite store; /var/lib/vestrel/hook-key\n"
    "                     for PostgreSQL); made at first use, give serve the same\n"
    "\n"
    "Every command takes --db PATH (a SQLite file) or --postgres URL; the default is\n"
    "$STATE_DIRECTORY/vestrel-server.db under the service, else ./vestrel-server.db.\n";

// Their order is the order in which ParseKinds writes a hook's kinds, whatever order they were
// typed in.
const char* const kKinds[] = {"enter", "leave", "silent", "back", "overspeed"};

// Filled by ParseSubcommandArgs: the parsed words and options, the store's location, and the
// command name handed to UsageError and Failure.
typedef SubcommandArgs HookContext;

// "enter,leave" checked and put in the order of kKinds, without repeats.
int ParseKinds(const std::string& text, std::string* kinds, std::string* error) {
    // Cut at each comma, empty pieces included: "enter,,back" gives "enter", "" and "back", and an
    // empty text gives one empty piece. An empty piece fails the check below, so a typed --kinds
    // cannot end up as the empty string that stands for every event.
    std::vector<std::string> given;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        given.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    kinds->clear();
    // All pieces are checked before the first is written, so a refusal leaves kinds empty, not
    // half filled.
    for (const std::string& kind : given) {
        int known = 0;
        for (const char* name : kKinds) known |= kind == name;
        if (!known) {
            *error = "--kinds takes enter, leave, silent, back and overspeed separated by commas, not \"" + kind + "\"";
            return 0;
        }
    }
    // Walking kKinds on the outside gives the fixed order, and stopping at the first match drops
    // repeats: "leave,enter,leave" becomes "enter,leave".
    for (const char* name : kKinds) {
        for (const std::string& kind : given) {
            if (kind != name) continue;
            *kinds += (kinds->empty() ? "" : ",") + kind;
            break;
        }
    }
    return 1;
}

int ReadSecret(std::string* secret, std::string* error) {
    // A last line without a newline still counts: getline meets the end of input but has read
    // characters, so it does not fail. Input that ends at once does fail, with secret empty.
    if (!std::getline(std::cin, *secret) && secret->empty()) {
        *error = "--secret-stdin: no secret on standard input";
        return 0;
    }
    // A line that ended in CR LF still has its CR here; left in, it would become part of the
    // secret and change every signature made with it.
    if (!secret->empty() && secret->back() == '\r') secret->pop_back();
    // Tested after the CR is gone, so a blank line is refused with either line end.
    if (secret->empty()) {
        *error = "--secret-stdin: the secret is empty";
        return 0;
    }
    return 1;
}

// The URL and the kinds are checked before the store is opened, so a bad command line touches
// nothing. From the open on, each way out closes the store first.
int HookAdd(const std::vector<std::string>& args) {
    static const OptionSpec kExtra[] = {{"--kinds", 1}, {"--secret-stdin", 0}, {"--hook-key", 1}};
    HookContext context;
    int exitCode = 0;
    // One word is asked for, the URL, which is why words[0] can be read below. On 0 the command
    // ends with the exit code the parser put in exitCode.
    if (!ParseSubcommandArgs("hook add", args, kExtra, 3, 1, "a URL",
                             "hook add URL [--kinds KIND,...] [--secret-stdin] [--hook-key FILE] "
                             "[--db PATH | --postgres URL]",
                             &context, &exitCode))
        return exitCode;
    Hook hook;
    hook.url = context.parsed.words[0];
    std::string error;
    if (!IsHookUrl(hook.url, &error)) return UsageError(context.command, error);
    // Without --kinds, hook.kinds stays empty, which the messages here and in HookList show as
    // every event.
    if (HasOption(context.parsed, "--kinds") &&
        !ParseKinds(OptionValue(context.parsed, "--kinds"), &hook.kinds, &error))
        return UsageError(context.command, error);
    // The store first: no key file is made beside a store that is not there.
    Store* store = OpenCommandStore(context.location, 0, 0, &error);
    if (!store) return Failure(context.command, error);
    if (HasOption(context.parsed, "--secret-stdin")) {
        std::string secret;
        HookKey key;
        const std::string keyPath = HookKeyPath(context.location, OptionValue(context.parsed, "--hook-key"));
        // The order matters: when ReadSecret fails, LoadHookKey is not called, so no key is made
        // for a secret that never came. When the key fails instead, the secret has already been
        // read, hence the wipe.
        if (!ReadSecret(&secret, &error) || !LoadHookKey(keyPath, 1, &key, &error)) {
            WipeSecret(&secret);
            CloseStore(store);
            return Failure(context.command, error);
        }
        // The hook carries the sealed form alone; the plain text is wiped before the store is
        // written.
        hook.sealedSecret = SealHookSecret(key, secret);
        WipeSecret(&secret);
    }
    hook.createdMs = WallClockMs();
    // The result is kept and looked at after CloseStore, so success and failure close the store
    // alike. The error text is this function's own string and outlives the store.
    const int ok = AddHook(store, &hook, &error);
    CloseStore(store);
    if (!ok) return Failure(context.command, error);
    std::printf("Added hook %lld: %s (%s)%s.\n", static_cast<long long>(hook.id), hook.url.c_str(),
                hook.kinds.empty() ? "every event" : hook.kinds.c_str(), hook.sealedSecret.empty() ? "" : ", signed");
    return kExitOk;
}

// Zero or less stands for a time that never came, shown as "-" and not as a date in 1970.
std::string TimeOrDash(int64_t ms) { return ms > 0 ? FormatIsoTime(ms) : "-"; }

// The hooks are copied into a vector and the store is closed before anything is printed, so a slow
// reader of the output does not keep it open.
int HookList(const std::vector<std::string>& args) {
    HookContext context;
    int exitCode = 0;
    if (!ParseSubcommandArgs("hook list", args, nullptr, 0, 0, "argument", "hook list [--db PATH | --postgres URL]",
                             &context, &exitCode))
        return exitCode;
    std::string error;
    Store* store = OpenCommandStore(context.location, 0, 0, &error);
    if (!store) return Failure(context.command, error);
    std::vector<HookStatus> hooks;
    const int ok = ListHooks(store, &hooks, &error);
    CloseStore(store);
    if (!ok) return Failure(context.command, error);
    // One block per hook: a URL and an error are too long for columns.
    for (const HookStatus& status : hooks) {
        std::printf("hook %lld: %s\n", static_cast<long long>(status.hook.id), status.hook.url.c_str());
        std::printf("  kinds: %s\n", status.hook.kinds.empty() ? "all" : status.hook.kinds.c_str());
        // Says whether there is a secret; not even its sealed form is printed.
        std::printf("  secret: %s\n", status.hook.sealedSecret.empty() ? "none" : "set");
        std::printf("  created: %s\n", FormatIsoTime(status.hook.createdMs).c_str());
        std::printf("  backlog: %lld\n", static_cast<long long>(status.backlog));
        std::printf("  last success: %s\n", TimeOrDash(status.lastSuccessMs).c_str());
        // The time decides whether there is an error to show, not the text.
        if (status.lastErrorMs > 0)
            std::printf("  last error: %s %s\n", FormatIsoTime(status.lastErrorMs).c_str(), status.lastError.c_str());
        else
            std::printf("  last error: -\n");
    }
    if (hooks.empty()) std::printf("No hooks.\n");
    return kExitOk;
}

int HookDel(const std::vector<std::string>& args) {
    HookContext context;
    int exitCode = 0;
    if (!ParseSubcommandArgs("hook del", args, nullptr, 0, 1, "an ID", "hook del ID [--db PATH | --postgres URL]",
                             &context, &exitCode))
        return exitCode;
    const std::string& text = context.parsed.words[0];
    char* end = nullptr;
    const long long id = std::strtoll(text.c_str(), &end, 10);
    // strtoll leaves end at the first character it did not take: "12" stops at the closing NUL and
    // passes, "12x" stops at the x and is refused. IDs are positive, so "0" and "-3" are refused
    // too.
    if (text.empty() || *end != '\0' || id <= 0)
        return UsageError(context.command, "a hook's ID is the number hook list shows, not \"" + text + "\"");
    std::string error;
    Store* store = OpenCommandStore(context.location, 0, 0, &error);
    if (!store) return Failure(context.command, error);
    // Two answers come back from DeleteHook: its return value says whether the store could do the
    // work, found whether there was such a hook. An ID that matches nothing is reported as a
    // failure, so a script notices a wrong number.
    int found = 0;
    const int ok = DeleteHook(store, id, &found, &error);
    CloseStore(store);
    if (!ok) return Failure(context.command, error);
    if (!found) return Failure(context.command, "no hook " + text);
    std::printf("Removed hook %lld and its backlog.\n", id);
    return kExitOk;
}

}  // namespace

int RunHookCommand(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError("hook", "needs a command: add, list or del");
    const std::string& sub = args[0];
    // Relies on the check for empty args above: begin() + 1 is not valid on an empty vector.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Looked for in the first place only; "hook add --help" goes on to HookAdd and its parser.
    if (sub == "--help" || sub == "-h" || sub == "help") {
        std::fputs(kHookHelp, stdout);
        return kExitOk;
    }
    if (sub == "add") return HookAdd(rest);
    if (sub == "list") return HookList(rest);
    if (sub == "del") return HookDel(rest);
    return UsageError("hook", "unknown command " + sub);
}
