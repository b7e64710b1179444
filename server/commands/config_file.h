// serve's configuration file: one `key = value` a line, the key being one
// of serve's long options without its dashes (listen, web, db, ...), `#`
// starting a comment line. A flag takes yes or no. Read against serve's own
// option table, so every option it has is a key with no list kept here.
#pragma once

#include <string>
#include <vector>

#include "server/commands/commands.h"

// One setting of the file, with the line it is on (from 1).
struct ConfigSetting {
    std::string option;  // "--listen"
    std::string value;   // empty for a flag that is on
    int line = 0;
};

// Reads `path` against `specs`. Every line that is wrong gives a message
// "PATH:LINE: what is wrong" in `errors` (an unknown key, a line without
// `=`, a flag that is not yes or no, a key given twice, a value that
// `checkValue` refuses with its reason); an unreadable file gives one
// message without a line. 1 when there was none.
int ReadConfigFile(const std::string& path, const OptionSpec* specs, size_t specCount,
                   int (*checkValue)(const ConfigSetting& setting, std::string* reason),
                   std::vector<ConfigSetting>* settings, std::vector<std::string>* errors);

// The file's settings under the command line's: an option given on the
// command line wins (every value of a repeatable one replaces the file's).
void MergeConfigSettings(const std::vector<ConfigSetting>& settings, ParsedArgs* parsed);

// Where the package puts the file, which the unit names.
extern const char kDefaultConfigPath[];
