// The commands of vestrel-server, one function each, and what they share:
// reading the command line, finding the store, asking for a password.
// Every command returns its exit code: 0 success, 1 failure, 2 a bad
// command line.
#pragma once

#include <string>
#include <vector>

#include "server/store/store.h"

const int kExitOk = 0;
const int kExitFailed = 1;
const int kExitUsage = 2;

// `args` are the words after the command's name ("account add NAME" gets
// {"NAME", ...} in RunAccountAdd, {"add", "NAME"} in RunAccountCommand).
int RunServeCommand(const std::vector<std::string>& args);
int RunAccountCommand(const std::vector<std::string>& args);
int RunExportCommand(const std::vector<std::string>& args);
int RunPurgeCommand(const std::vector<std::string>& args);
int RunMigrateCommand(const std::vector<std::string>& args);
int RunCheckConfigCommand(const std::vector<std::string>& args);
int RunBackupCommand(const std::vector<std::string>& args);
int RunZoneCommand(const std::vector<std::string>& args);
int RunHookCommand(const std::vector<std::string>& args);

// ---- The command line ----
// One option a command accepts: "--db" takes a value, "--admin" does not.
struct OptionSpec {
    const char* name;
    int takesValue;
    int repeatable = 0;  // may be given more than once (OptionValues)
    // The option's name before it was renamed, still taken for one release
    // with a warning; parsed as `name`.
    const char* oldName = nullptr;
};

// What a command line came to: options seen (with their values; a flag's
// value is empty) and the words that are not options.
struct ParsedArgs {
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::string> words;
    int help = 0;  // --help or -h was given
};

// Reads `args` against `specs` ("--name VALUE" and "--name=VALUE"; "--"
// ends the options). An unknown option, a missing value or an option given
// twice prints a one-line error naming `command` and gives 0.
int ParseArgs(const std::string& command, const std::vector<std::string>& args, const OptionSpec* specs,
              size_t specCount, ParsedArgs* parsed);
// The value of `name`, or `fallback` when it was not given.
std::string OptionValue(const ParsedArgs& parsed, const std::string& name, const std::string& fallback = "");
int HasOption(const ParsedArgs& parsed, const std::string& name);
// Every value of a repeatable option, in the order given.
std::vector<std::string> OptionValues(const ParsedArgs& parsed, const std::string& name);

// A plain decimal number ("-12", "48.137", no exponent, no white space);
// 0 for anything else.
int ParsePlainNumber(const std::string& text, double* value);
// Prints "vestrel-server COMMAND: MESSAGE" on standard error and gives
// kExitUsage (with a hint to --help) or kExitFailed.
int UsageError(const std::string& command, const std::string& message);
int Failure(const std::string& command, const std::string& message);

// The options every command takes to find its store.
extern const OptionSpec kStoreOptions[2];  // --db PATH, --postgres URL
// The store named by --db / --postgres, or the default file:
// $STATE_DIRECTORY/vestrel-server.db under the service, else
// ./vestrel-server.db. Both given is a usage error (0 with the message).
int StoreLocationFromArgs(const ParsedArgs& parsed, StoreLocation* location, std::string* error);
// A subcommand's command line ("account add", "hook del") read whole.
struct SubcommandArgs {
    std::string command;  // "account add", for messages
    ParsedArgs parsed;
    StoreLocation location;
};
// Reads `args` against the store options and `extra` into `out`, for
// `command`, which takes `wanted` (0 or 1) words, each `word` ("a login",
// "an ID"). 0 with the exit code when the command is done: --help printed
// `usage`, or the line was wrong.
int ParseSubcommandArgs(const std::string& command, const std::vector<std::string>& args, const OptionSpec* extra,
                        size_t extraCount, size_t wanted, const char* word, const char* usage, SubcommandArgs* out,
                        int* exitCode);
// Opens the store for a command. Unless `create` is 1, a SQLite file that
// does not exist is an error instead of a new empty database.
Store* OpenCommandStore(const StoreLocation& location, int create, int migrate, std::string* error);
// Whether `login` names something a command may work on: an account, or
// positions from fromMs to toMs of an account since deleted. 0 on a store
// error (in `error`); otherwise 1, with `known` set.
int LoginKnown(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, int* known, std::string* error);
// Where the store is, for messages (a PostgreSQL URL without its password).
std::string DescribeStoreLocation(const StoreLocation& location);

// ---- Logins and passwords ----
// A login an account may have: 1..64 bytes of well-formed UTF-8 without
// control characters. 0 with the reason otherwise.
int IsValidLogin(const std::string& login, std::string* reason);
// Reads a new password: one line of standard input when `fromStdin` is 1,
// else typed twice on the terminal with echo off. Refuses an empty one.
int ReadNewPassword(const std::string& login, int fromStdin, std::string* password, std::string* error);
// Overwrites a secret's bytes before it is dropped.
void WipeSecret(std::string* secret);
