// `vestrel-server backup`: a consistent copy of the SQLite store, taken
// while the server runs.
#include <sys/stat.h>

#include <cstdio>

#include "server/commands/commands.h"
#include "server/store/sqlite/sqlite_backup.h"

namespace {

const char kBackupHelp[] =
    "Usage: vestrel-server backup --to FILE [--db PATH]\n"
    "Copies the SQLite store into FILE while the server keeps running: every\n"
    "report acknowledged before the backup started is in the copy. The copy is\n"
    "written to FILE.tmp, synced, and renamed to FILE. To restore: stop the\n"
    "server, put FILE in place of the store (removing its -wal and -shm files),\n"
    "and start it again. A PostgreSQL store (--postgres URL) is backed up with\n"
    "pg_dump instead; this command prints the command line to run.\n";

// Single quotes for a shell, so the line printed runs as it is.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single-quoted shell string has no escapes, so a quote in the text closes the string,
        // adds a backslashed quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Compares device and inode, not names, so a relative path, a symbolic link or a hard link to the
// store counts as the same file. When either name cannot be examined, as with a copy that does not
// exist yet, the answer is 0.
int SameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

int RunBackupCommand(const std::vector<std::string>& args) {
    const std::string command = "backup";
    const OptionSpec specs[] = {kStoreOptions[0], kStoreOptions[1], {"--to", 1}};
    ParsedArgs parsed;
    if (!ParseArgs(command, args, specs, sizeof specs / sizeof specs[0], &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kBackupHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);
    const std::string to = OptionValue(parsed, "--to");
    // Catches both a missing --to and an empty one (--to=), since OptionValue gives "" for either.
    if (to.empty()) return UsageError(command, "needs --to FILE");
    StoreLocation location;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);
    if (!location.postgresUrl.empty()) {
        // Nothing is copied on this path, so it ends with kExitFailed: a script that runs it does
        // not take the printed advice for a finished backup.
        return Failure(command,
                       "a PostgreSQL store is backed up with PostgreSQL's own tool, while the server "
                       "runs: pg_dump --format=custom --file=" +
                           ShellQuoted(to) + " " + ShellQuoted(DescribeStoreLocation(location)) +
                           " (restore with pg_restore --clean --dbname=URL " + ShellQuoted(to) + ")");
    }
    struct stat status;
    if (stat(location.sqlitePath.c_str(), &status) != 0)
        return Failure(command, "no store at " + location.sqlitePath + " (give --db PATH)");
    // Has to come before the copy: the help says the copy ends in a rename onto FILE, and here
    // that would replace the store a running server has open.
    if (SameFile(location.sqlitePath, to)) return Failure(command, "--to names the store itself: " + to);
    if (!SqliteBackupFile(location.sqlitePath, to, &error)) return Failure(command, error);
    std::printf("Copied %s to %s.\n", location.sqlitePath.c_str(), to.c_str());
    return kExitOk;
}
