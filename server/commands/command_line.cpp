// What every command shares: its options, its store, its messages.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/commands/commands.h"
#include "text/decimal.h"

// Commands copy these by index (0 and 1) and ParseSubcommandArgs copies exactly two, so a third
// store option means changing those places as well.
const OptionSpec kStoreOptions[2] = {{"--db", 1}, {"--postgres", 1}};

int UsageError(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "vestrel-server %s: %s (see vestrel-server %s --help)\n", command.c_str(),
                 message.c_str(), command.c_str());
    return kExitUsage;
}

int Failure(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "vestrel-server %s: %s\n", command.c_str(), message.c_str());
    return kExitFailed;
}

// One pass from left to right. On 0 the message is already printed and `parsed` may be half
// filled, so a caller just returns kExitUsage.
int ParseArgs(const std::string& command, const std::vector<std::string>& args, const OptionSpec* specs,
              size_t specCount, ParsedArgs* parsed) {
    int optionsEnded = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are words, not options; after "--" so is everything
        // else, even --help.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed->words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = 1;
            continue;
        }
        // Help does not end the pass: in "--help --bogus" the unknown option still fails the whole
        // line.
        if (arg == "--help" || arg == "-h") {
            parsed->help = 1;
            continue;
        }
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionSpec* spec = nullptr;
        for (size_t s = 0; s < specCount; ++s)
            if (name == specs[s].name || (specs[s].oldName && name == specs[s].oldName)) spec = &specs[s];
        if (!spec) {
            UsageError(command, "unknown option " + name);
            return 0;
        }
        // The lookup matched either name, so a difference here means the old one was typed.
        if (name != spec->name)
            std::fprintf(stderr, "vestrel-server %s: warning: %s is now %s; the old name goes in the next release\n",
                         command.c_str(), name.c_str(), spec->name);
        std::string value;
        if (spec->takesValue) {
            if (equals != std::string::npos) {
                value = arg.substr(equals + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like: "--from --to" makes "--to"
                // the value of --from. The increment keeps the loop from reading it again as an
                // option.
                value = args[++i];
            } else {
                UsageError(command, name + " needs a value");
                return 0;
            }
        } else if (equals != std::string::npos) {
            UsageError(command, name + " takes no value");
            return 0;
        }
        // Checked under the current name, so an old name together with its new one also counts as
        // given twice.
        if (!spec->repeatable && HasOption(*parsed, spec->name)) {
            UsageError(command, std::string(spec->name) + " is given twice");
            return 0;
        }
        parsed->options.emplace_back(spec->name, value);
    }
    return 1;
}

// The first match wins. An option given with an empty value returns that empty value, not the
// fallback; HasOption tells the two cases apart.
std::string OptionValue(const ParsedArgs& parsed, const std::string& name, const std::string& fallback) {
    for (const auto& option : parsed.options)
        if (option.first == name) return option.second;
    return fallback;
}

std::vector<std::string> OptionValues(const ParsedArgs& parsed, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& option : parsed.options)
        if (option.first == name) values.push_back(option.second);
    return values;
}

int HasOption(const ParsedArgs& parsed, const std::string& name) {
    for (const auto& option : parsed.options)
        if (option.first == name) return 1;
    return 0;
}

int ParseSubcommandArgs(const std::string& command, const std::vector<std::string>& args, const OptionSpec* extra,
                        size_t extraCount, size_t wanted, const char* word, const char* usage, SubcommandArgs* out,
                        int* exitCode) {
    out->command = command;
    std::vector<OptionSpec> specs(kStoreOptions, kStoreOptions + 2);
    specs.insert(specs.end(), extra, extra + extraCount);
    if (!ParseArgs(command, args, specs.data(), specs.size(), &out->parsed)) {
        *exitCode = kExitUsage;
        return 0;
    }
    // Help is looked at before the words are counted, so --help works without the word the
    // subcommand needs.
    if (out->parsed.help) {
        std::printf("Usage: vestrel-server %s\n", usage);
        *exitCode = kExitOk;
        return 0;
    }
    if (out->parsed.words.size() != wanted) {
        // Drops the article for two of the messages: with "a login" they read "needs a login",
        // "takes no login" and "takes one login". A `word` without a space is used whole.
        const std::string bare = std::strchr(word, ' ') ? std::strchr(word, ' ') + 1 : word;
        *exitCode = UsageError(command, wanted == 0                 ? "takes no " + bare
                                        : out->parsed.words.empty() ? std::string("needs ") + word
                                                                    : "takes one " + bare);
        return 0;
    }
    std::string error;
    if (!StoreLocationFromArgs(out->parsed, &out->location, &error)) {
        *exitCode = UsageError(command, error);
        return 0;
    }
    return 1;
}

int StoreLocationFromArgs(const ParsedArgs& parsed, StoreLocation* location, std::string* error) {
    // Presence is tested apart from the value, so an empty --db= is an error below and does not
    // quietly select the default file.
    const int hasDb = HasOption(parsed, "--db");
    const int hasPostgres = HasOption(parsed, "--postgres");
    if (hasDb && hasPostgres) {
        *error = "--db and --postgres name two stores; give one";
        return 0;
    }
    *location = StoreLocation();
    if (hasPostgres) {
        location->postgresUrl = OptionValue(parsed, "--postgres");
        if (location->postgresUrl.empty()) {
            *error = "--postgres needs a connection URL";
            return 0;
        }
        return 1;
    }
    if (hasDb) {
        location->sqlitePath = OptionValue(parsed, "--db");
        if (location->sqlitePath.empty()) {
            *error = "--db needs a file name";
            return 0;
        }
        return 1;
    }
    // systemd's StateDirectory= sets STATE_DIRECTORY (a list separated by
    // ':' when the unit names several; the first is ours).
    const char* state = std::getenv("STATE_DIRECTORY");
    std::string directory = state ? state : "";
    // With "/var/lib/a:/var/lib/b" this leaves "/var/lib/a"; without a colon find gives npos and
    // the whole text stays. Unset and empty both end in the current directory on the next line.
    directory = directory.substr(0, directory.find(':'));
    location->sqlitePath = directory.empty() ? "./vestrel-server.db" : directory + "/vestrel-server.db";
    return 1;
}

Store* OpenCommandStore(const StoreLocation& location, int create, int migrate, std::string* error) {
    // `create` only switches off this check and is not passed on to OpenStore. A PostgreSQL store
    // has no file to look for, so it skips the check.
    if (location.postgresUrl.empty() && !create) {
        struct stat status;
        if (stat(location.sqlitePath.c_str(), &status) != 0) {
            *error = "no database at " + location.sqlitePath + " (" + std::strerror(errno) +
                     "; make one with vestrel-server account add, or name it with --db)";
            return nullptr;
        }
    }
    std::string storeError;
    Store* store = OpenStore(location, migrate, &storeError);
    // The prefix goes through DescribeStoreLocation so that a password in the URL is masked there.
    if (!store) *error = DescribeStoreLocation(location) + ": " + storeError;
    return store;
}

int LoginKnown(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, int* known, std::string* error) {
    Account account;
    if (!GetAccount(store, login, &account, known, error)) return 0;
    if (*known) return 1;
    // Positions of a deleted account may remain; they are still its.
    PositionQuery query;
    query.login = login;
    query.fromMs = fromMs;
    query.toMs = toMs;
    // One row is enough, as only the existence of a position matters.
    query.limit = 1;
    std::vector<Position> probe;
    if (!ReadPositions(store, query, &probe, error)) return 0;
    *known = probe.empty() ? 0 : 1;
    return 1;
}

std::string DescribeStoreLocation(const StoreLocation& location) {
    if (location.postgresUrl.empty()) return location.sqlitePath;
    // Never show a password that the URL may carry.
    std::string url = location.postgresUrl;
    const size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        const size_t at = url.find('@', scheme + 3);
        const size_t colon = url.find(':', scheme + 3);
        if (at != std::string::npos && colon != std::string::npos && colon < at)
            url.replace(colon + 1, at - colon - 1, "***");
        const size_t query = url.find("password=");
        if (query != std::string::npos) {
            const size_t end = url.find('&', query);
            // 9 is the length of "password="; the value is masked up to the next '&' or, without
            // one, to the end.
            url.replace(query + 9, end == std::string::npos ? std::string::npos : end - query - 9, "***");
        }
        return url;
    }
    return "the PostgreSQL database";  // key=value conninfo: may hold password=
}

// Decodes one code point per turn of the loop and judges the decoded number, because a control
// character can also be written in two bytes (C2 85 is U+0085).
int IsValidLogin(const std::string& login, std::string* reason) {
    // The limit counts bytes, not characters: 32 two-byte letters fit, 33 do not.
    if (login.empty() || login.size() > 64) {
        *reason = "a login has 1 to 64 bytes";
        return 0;
    }
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // tests below.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(login.data());
    const size_t length = login.size();
    for (size_t i = 0; i < length;) {
        const unsigned char lead = bytes[i];
        uint32_t codePoint = 0;
        size_t extra = 0;
        // The gaps between these ranges are deliberate refusals: 0x80 to 0xBF cannot start a
        // character, 0xC0 and 0xC1 start only overlong forms, and 0xF5 and above lie past
        // U+10FFFF.
        if (lead < 0x80) {
            codePoint = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            codePoint = lead & 0x1F;
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            codePoint = lead & 0x0F;
            extra = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            codePoint = lead & 0x07;
            extra = 3;
        } else {
            *reason = "a login is UTF-8 text";
            return 0;
        }
        // Guards the reads of bytes[i + k] below. A 0xC3 as the last byte leaves 1 byte where 2
        // are needed: 1 <= 1, refused.
        if (length - i <= extra) {
            *reason = "a login is UTF-8 text";
            return 0;
        }
        for (size_t k = 1; k <= extra; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) {
                *reason = "a login is UTF-8 text";
                return 0;
            }
            // Each continuation byte adds six bits: C3 A9 starts as 3, then 3 << 6 | 0x29 gives
            // 0xE9.
            codePoint = (codePoint << 6) | (bytes[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        static const uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // Indexed by the number of continuation bytes. E0 80 80 decodes to 0, below 0x800; ED A0
        // 80 to 0xD800, a surrogate; F4 90 80 80 to 0x110000, too large.
        if (codePoint < kSmallest[extra] || (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint > 0x10FFFF) {
            *reason = "a login is UTF-8 text";
            return 0;
        }
        if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F)) {
            *reason = "a login has no control characters";
            return 0;
        }
        i += extra + 1;
    }
    return 1;
}

// Checks the characters first and converts only then; on 0 `value` is left as it was.
int ParsePlainNumber(const std::string& text, double* value) {
    size_t at = text.size() > 0 && text[0] == '-' ? 1 : 0;
    int digits = 0, points = 0;
    for (size_t i = at; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') ++digits;
        else if (text[i] == '.' && ++points == 1) continue;
        else return 0;
    }
    // Refuses "", "-" and ".", while "5." and ".5" pass. A second point, as in "1.2.3", already
    // failed in the loop.
    if (digits == 0) return 0;
    *value = ParseDecimalNumber(text.c_str());
    return 1;
}
