// vestrel-server: the report server for Vestrel, and the commands that
// keep its accounts and positions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "server/commands/commands.h"

#ifndef VESTREL_VERSION
// Used when the build passes no version of its own; --version then prints "vestrel-server
// unknown".
#define VESTREL_VERSION "unknown"
#endif

namespace {

// Goes to standard output when asked for, and to standard error when the command is missing, so
// that a pipe does not take it for a result.
const char kHelp[] =
    "Usage: vestrel-server COMMAND [OPTIONS]\n"
    "The report server for Vestrel: takes the positions its devices post, keeps\n"
    "them, and shows them on a map page.\n"
    "\n"
    "Commands:\n"
    "  serve     take reports and serve the map page until SIGTERM\n"
    "  account   add, change, lock, unlock, delete or list accounts (the old\n"
    "            name, user, is still taken until the next release)\n"
    "  export    write one account's positions as GPX, GeoJSON or CSV, or the\n"
    "            events as CSV or GeoJSON\n"
    "  purge     remove positions older than a day\n"
    "  migrate   upgrade the database's schema\n"
    "  check-config   say what is wrong in serve's configuration file\n"
    "  backup    copy the SQLite store while the server runs\n"
    "  zone      add, list or delete the zones that events are decided on\n"
    "  hook      add, list or delete the webhooks that events are posted to\n"
    "\n"
    "Every command takes --db PATH (SQLite, the default ./vestrel-server.db, or\n"
    "$STATE_DIRECTORY/vestrel-server.db under the service) or --postgres URL.\n"
    "vestrel-server COMMAND --help tells more. Exit codes: 0 done, 1 failed,\n"
    "2 a bad command line.\n";

// Hands args, without the command's own name, to the one function that serves it and passes its
// exit code back unchanged. Names must match exactly. A new command needs a line here and one in
// kHelp.
int RunCommand(const std::string& command, const std::vector<std::string>& args) {
    if (command == "serve") return RunServeCommand(args);
    if (command == "account") return RunAccountCommand(args);
    if (command == "user") {
        // On standard error, so a script that reads the listing from standard output still gets
        // the listing alone. The command then runs just as account does.
        std::fprintf(stderr,
                     "vestrel-server: warning: the command user is now account; the old name goes in the next "
                     "release\n");
        return RunAccountCommand(args);
    }
    if (command == "export") return RunExportCommand(args);
    if (command == "purge") return RunPurgeCommand(args);
    if (command == "migrate") return RunMigrateCommand(args);
    if (command == "check-config") return RunCheckConfigCommand(args);
    if (command == "backup") return RunBackupCommand(args);
    if (command == "zone") return RunZoneCommand(args);
    if (command == "hook") return RunHookCommand(args);
    std::fprintf(stderr, "vestrel-server: unknown command %s (see vestrel-server --help)\n", command.c_str());
    return kExitUsage;
}

}  // namespace

// Sets the file mode mask, answers help and version itself, and leaves the rest to RunCommand.
// Output is flushed here, once the command has returned, because buffered text may fail to be
// written only at that point.
int main(int argc, char** argv) {
    // Every file made here (the database, its -wal and -shm, an export)
    // holds password hashes or positions: readable by its owner only.
    umask(077);
    // Also guards argv[1] and the range from argv + 2 below; with exactly one word that range is
    // empty.
    if (argc < 2) {
        std::fputs(kHelp, stderr);
        return kExitUsage;
    }
    const std::string command = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        std::printf("vestrel-server %s\n", VESTREL_VERSION);
        return kExitOk;
    }
    int status = RunCommand(command, args);
    // A listing or a message that could not be written is a failure too
    // (a full disk, a closed pipe), not a silent success.
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status == kExitOk) {
        std::fprintf(stderr, "vestrel-server %s: cannot write standard output: %s\n", command.c_str(),
                     std::strerror(errno));
        // Reached only when the command itself reported success, so a command that had already
        // failed keeps its own exit code, such as 2 for a bad command line.
        status = kExitFailed;
    }
    return status;
}
