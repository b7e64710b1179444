/*
 * Turns a file of key = value lines into the same option and value pairs that ParseArgs makes from
 * a command line, then lays them under the real command line. ReadConfigFile loads the whole file
 * first, checks each line against the caller's option table and collects errors instead of
 * stopping at the first. MergeConfigSettings comes after, once the command line is parsed, since
 * it needs to see which options were given there.
 */
#include "server/commands/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

// Visible to other files only because the header included above declares it extern; a const at
// namespace scope is otherwise local.
const char kDefaultConfigPath[] = "/etc/vestrel/server.conf";

namespace {

std::string Trim(const std::string& text) {
    // '\r' is in the set so that a file with CRLF line ends reads the same.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::string KnownKeys(const OptionSpec* specs, size_t specCount) {
    std::string keys;
    // The + 2 skips the dashes, so each name in the table must begin with "--".
    for (size_t s = 0; s < specCount; ++s) keys += std::string(keys.empty() ? "" : ", ") + (specs[s].name + 2);
    return keys;
}

// The whole file, or "cannot read PATH: why" (a folder, no permission).
int ReadWholeFile(const std::string& path, std::string* contents, std::vector<std::string>* errors) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errors->push_back("cannot read " + path + ": " + std::strerror(errno));
        return 0;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal interrupted the read before it got any bytes; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            errors->push_back("cannot read " + path + ": " + std::strerror(errno));
            close(fd);
            return 0;
        }
        if (n == 0) break;
        contents->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return 1;
}

}  // namespace

int ReadConfigFile(const std::string& path, const OptionSpec* specs, size_t specCount,
                   int (*checkValue)(const ConfigSetting& setting, std::string* reason),
                   std::vector<ConfigSetting>* settings, std::vector<std::string>* errors) {
    settings->clear();
    errors->clear();
    std::string contents;
    if (!ReadWholeFile(path, &contents, errors)) return 0;
    std::istringstream text(contents);
    std::string raw;
    int lineNumber = 0;
    // Every line of a known key, its value good or not: a key twice is
    // told whatever the first one's value was.
    std::vector<std::pair<std::string, int>> seen;
    while (std::getline(text, raw)) {
        // Counted before blank and comment lines are skipped, so the number matches an editor's.
        ++lineNumber;
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#') continue;
        const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            errors->push_back(where + "\"" + line + "\" is not key = value");
            continue;
        }
        const std::string key = Trim(line.substr(0, equals));
        std::string value = Trim(line.substr(equals + 1));
        const OptionSpec* spec = nullptr;
        for (size_t s = 0; s < specCount; ++s)
            if (key == specs[s].name + 2) spec = &specs[s];
        // "config" is refused even when the table has it: the file cannot name another file.
        if (!spec || key == "config") {
            errors->push_back(where + "unknown key \"" + key + "\" (the keys are " + KnownKeys(specs, specCount) + ")");
            continue;
        }
        int earlier = 0;
        // Keeps the first line seen, so a third copy also points to it; 0 can mean "none" because
        // lines count from 1.
        for (const auto& other : seen)
            if (other.first == spec->name && !earlier) earlier = other.second;
        seen.emplace_back(spec->name, lineNumber);
        if (earlier && !spec->repeatable) {
            errors->push_back(where + key + " is given twice (first on line " + std::to_string(earlier) + ")");
            continue;
        }
        if (!spec->takesValue) {
            // Same as leaving the flag out: no setting is stored, though the key counts as seen.
            if (value == "no") continue;
            if (value != "yes") {
                errors->push_back(where + key + " is yes or no, not \"" + value + "\"");
                continue;
            }
            // An empty value is how ParseArgs stores a flag that is given.
            value.clear();
        }
        const ConfigSetting setting = {spec->name, value, lineNumber};
        std::string reason;
        if (!checkValue(setting, &reason)) {
            errors->push_back(where + reason);
            continue;
        }
        settings->push_back(setting);
    }
    return errors->empty() ? 1 : 0;
}

void MergeConfigSettings(const std::vector<ConfigSetting>& settings, ParsedArgs* parsed) {
    // The test below needs the options as they were before any merging: against `parsed` itself,
    // the file's first value of a repeatable option would shut out its second.
    const ParsedArgs commandLine = *parsed;
    for (const ConfigSetting& setting : settings)
        if (!HasOption(commandLine, setting.option)) parsed->options.emplace_back(setting.option, setting.value);
}
