// `vestrel-server check-config`: what is wrong in serve's configuration
// file, line by line, before the service is started on it.
#include <cstdio>

#include "server/commands/commands.h"
#include "server/commands/config_file.h"
#include "server/commands/serve.h"

namespace {

const char kCheckConfigHelp[] =
    "Usage: vestrel-server check-config [--config FILE]\n"
    "Reads serve's configuration file (default /etc/vestrel/server.conf) as\n"
    "serve --config FILE would and says what is wrong, on which line: an unknown\n"
    "key, a value serve refuses, a key given twice. Exits 0 when nothing is.\n";

}  // namespace

int RunCheckConfigCommand(const std::vector<std::string>& args) {
    const std::string command = "check-config";
    const OptionSpec specs[] = {{"--config", 1}};
    ParsedArgs parsed;
    // The 1 is the length of specs; an option added above needs it raised.
    if (!ParseArgs(command, args, specs, 1, &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kCheckConfigHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);
    // The default path stands in only when --config is absent; --config= gives an empty path.
    const std::string path = OptionValue(parsed, "--config", kDefaultConfigPath);
    std::vector<ConfigSetting> settings;
    std::vector<std::string> errors;
    if (!CheckServeConfig(path, &settings, &errors)) {
        // Failure is called for its message alone, once per error, so one run prints the whole
        // list; the exit code is given once after the loop. It is 1 for a bad file, where a bad
        // command line gave 2 above.
        for (const std::string& error : errors) Failure(command, error);
        return kExitFailed;
    }
    std::printf("%s: %zu setting%s, all good.\n", path.c_str(), settings.size(), settings.size() == 1 ? "" : "s");
    return kExitOk;
}
