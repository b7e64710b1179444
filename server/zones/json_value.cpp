/*
 * Turns JSON text into a tree of JsonValue and back. ParseJson runs one Reader over the text by
 * recursive descent: Value looks at the next byte and hands over to String, Number, Word or, for
 * nested values, itself. They share the cursor `at`, left just past what was read on success, and
 * report errors through Fail, whose 0 is passed straight up so that parsing stops at the first
 * error. WriteJson walks the tree the other way and takes its number and string formatting from
 * the zone functions.
 */
#include "server/zones/json_value.h"

#include <cstdlib>
#include <cstring>

#include "server/zones/zones.h"
#include "text/utf8.h"

namespace {

// Each nested container costs a stack frame of Value, so this bounds the recursion. The outermost
// value has depth 0, so a value may sit inside up to 64 containers.
constexpr int kMaxDepth = 64;

// Keeps a reference to the text, which must outlive the reader. `at` never passes s.size():
// compare and substr throw when started beyond the end.
struct Reader {
    const std::string& s;
    size_t at = 0;
    std::string* error;

    // Returns 0 so that callers can write `return Fail(...)`. The offset is where the cursor
    // stands, which can be just past the offending byte, as after a bad hex digit.
    int Fail(const char* why) {
        if (error) *error = std::string("JSON: ") + why + " at byte " + std::to_string(at);
        return 0;
    }
    void Space() {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
    }
    int Word(const char* word) {
        size_t n = std::strlen(word);
        // compare shortens the range at the end of the text, so "tr" is simply unequal to "true"
        // and nothing is read past the end.
        if (s.compare(at, n, word) != 0) return Fail("an unknown word");
        at += n;
        return 1;
    }
    int Hex4(unsigned* code) {
        if (at + 4 > s.size()) return Fail("a short \\u escape");
        *code = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s[at++];
            *code <<= 4;
            if (c >= '0' && c <= '9') *code |= c - '0';
            else if (c >= 'a' && c <= 'f') *code |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') *code |= c - 'A' + 10;
            else return Fail("a bad \\u escape");
        }
        return 1;
    }
    // Appends the decoded text to `out`. Value calls it with the cursor on the opening quote, and
    // for member names the object loop has checked that quote first.
    int String(std::string* out) {
        ++at;  // the opening quote
        while (at < s.size()) {
            // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and do not fail the
            // control character test below.
            unsigned char c = static_cast<unsigned char>(s[at]);
            if (c == '"') {
                ++at;
                return 1;
            }
            if (c < 0x20) return Fail("a control character in a string");
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                ++at;
                continue;
            }
            // A backslash as the last byte leaves the loop and ends as an unterminated string.
            if (++at >= s.size()) break;
            char e = s[at++];
            switch (e) {
                case '"': out->push_back('"'); break;
                case '\\': out->push_back('\\'); break;
                case '/': out->push_back('/'); break;
                case 'b': out->push_back('\b'); break;
                case 'f': out->push_back('\f'); break;
                case 'n': out->push_back('\n'); break;
                case 'r': out->push_back('\r'); break;
                case 't': out->push_back('\t'); break;
                case 'u': {
                    unsigned code = 0;
                    if (!Hex4(&code)) return 0;
                    if (code >= 0xD800 && code < 0xDC00) {
                        unsigned low = 0;
                        if (s.compare(at, 2, "\\u") != 0) return Fail("a lone surrogate");
                        at += 2;
                        if (!Hex4(&low)) return 0;
                        if (low < 0xDC00 || low >= 0xE000) return Fail("a lone surrogate");
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    } else if (code >= 0xDC00 && code < 0xE000) {
                        return Fail("a lone surrogate");
                    }
                    Utf8Append(out, code);
                    break;
                }
                default: return Fail("a bad escape");
            }
        }
        return Fail("an unterminated string");
    }
    // Checks the form by hand before strtod, which alone would also take "inf", "nan" and
    // hexadecimal. The substring limits strtod to the characters checked here.
    int Number(double* out) {
        size_t start = at;
        if (at < s.size() && s[at] == '-') ++at;
        size_t digits = at;
        while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
        if (at == digits) return Fail("a bad number");
        if (at < s.size() && s[at] == '.') {
            size_t fraction = ++at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            if (at == fraction) return Fail("a bad number");
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
            size_t exponent = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
            if (at == exponent) return Fail("a bad number");
        }
        *out = std::strtod(s.substr(start, at - start).c_str(), nullptr);
        return 1;
    }
    int Value(JsonValue* v, int depth) {
        if (depth > kMaxDepth) return Fail("nesting too deep");
        Space();
        if (at >= s.size()) return Fail("a missing value");
        char c = s[at];
        if (c == '{') {
            v->type = JsonValue::kObject;
            ++at;
            Space();
            // The empty object is settled before the loop, since each round of the loop demands a
            // member. So {"a":1,} fails with a missing member name.
            if (at < s.size() && s[at] == '}') {
                ++at;
                return 1;
            }
            for (;;) {
                Space();
                if (at >= s.size() || s[at] != '"') return Fail("a missing member name");
                std::pair<std::string, JsonValue> member;
                if (!String(&member.first)) return 0;
                Space();
                if (at >= s.size() || s[at] != ':') return Fail("a missing ':'");
                ++at;
                if (!Value(&member.second, depth + 1)) return 0;
                v->members.push_back(std::move(member));
                Space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == '}') {
                    ++at;
                    return 1;
                }
                return Fail("a missing ',' or '}'");
            }
        }
        if (c == '[') {
            v->type = JsonValue::kArray;
            ++at;
            Space();
            if (at < s.size() && s[at] == ']') {
                ++at;
                return 1;
            }
            for (;;) {
                // The element is parsed in place. The pointer stays valid because the nested call
                // grows only the vectors of the element itself, not this one.
                v->items.emplace_back();
                if (!Value(&v->items.back(), depth + 1)) return 0;
                Space();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == ']') {
                    ++at;
                    return 1;
                }
                return Fail("a missing ',' or ']'");
            }
        }
        if (c == '"') {
            v->type = JsonValue::kString;
            return String(&v->text);
        }
        if (c == 't' || c == 'f') {
            v->type = JsonValue::kBool;
            v->boolean = c == 't';
            return Word(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v->type = JsonValue::kNull;
            return Word("null");
        }
        // Anything that starts no other kind ends up here, so a stray byte is reported as a bad
        // number, as is the ']' in "[1,]".
        v->type = JsonValue::kNumber;
        return Number(&v->number);
    }
};

}  // namespace

// `out` is cleared before reading, so `json` must not be a string inside it. After a 0 it may hold
// the part read before the error.
int ParseJson(const std::string& json, JsonValue* out, std::string* error) {
    *out = JsonValue();
    Reader reader{json, 0, error};
    if (!reader.Value(out, 0)) return 0;
    reader.Space();
    if (reader.at != json.size()) return reader.Fail("text after the value");
    return 1;
}

// A linear search in which the first of several members with the same name wins. The pointer leads
// into `object` and lasts only as long as that is neither changed nor destroyed.
const JsonValue* JsonMember(const JsonValue& object, const char* name) {
    if (object.type != JsonValue::kObject) return nullptr;
    for (const auto& member : object.members) {
        if (member.first == name) return &member.second;
    }
    return nullptr;
}

std::string WriteJson(const JsonValue& v) {
    switch (v.type) {
        case JsonValue::kNull: return "null";
        case JsonValue::kBool: return v.boolean ? "true" : "false";
        case JsonValue::kNumber: return ZoneJsonNumber(v.number);
        case JsonValue::kString: return ZoneJsonString(v.text);
        case JsonValue::kArray: {
            std::string out = "[";
            for (size_t i = 0; i < v.items.size(); ++i) out += (i ? "," : "") + WriteJson(v.items[i]);
            return out + "]";
        }
        case JsonValue::kObject: {
            std::string out = "{";
            for (size_t i = 0; i < v.members.size(); ++i) {
                out += (i ? "," : "") + ZoneJsonString(v.members[i].first) + ":" + WriteJson(v.members[i].second);
            }
            return out + "}";
        }
    }
    // Reached only if `type` holds a value outside the enum.
    return "null";
}
