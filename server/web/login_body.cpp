/*
 * Extracts the login and password from a request body, choosing between a small JSON reader and
 * FormField by the content type. The JSON functions share one JsonReader, whose position only
 * moves forward: ReadJsonLogin walks the top-level object, sends the two wanted strings to
 * ReadString and passes over other values with SkipValue. A 0 from any of them ends the whole
 * read, and the outputs may then hold part of a value.
 */
#include "server/web/login_body.h"

#include <cstdint>

#include "server/web/http_request.h"
#include "text/utf8.h"

namespace {

struct JsonReader {
    // A reference, so the body is not copied; it must outlive the reader.
    const std::string& text;
    size_t at = 0;
    explicit JsonReader(const std::string& t) : text(t) {}
};

void SkipBlanks(JsonReader* r) {
    while (r->at < r->text.size() &&
           (r->text[r->at] == ' ' || r->text[r->at] == '\t' || r->text[r->at] == '\n' || r->text[r->at] == '\r')) {
        ++r->at;
    }
}

int Hex4(JsonReader* r, uint32_t* value) {
    if (r->at + 4 > r->text.size()) return 0;
    *value = 0;
    for (int i = 0; i < 4; ++i) {
        char c = r->text[r->at++];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return 0;
        *value = *value * 16 + static_cast<uint32_t>(digit);
    }
    return 1;
}

// A JSON string at the reader, decoded into `out` (null: only passed over).
int ReadString(JsonReader* r, std::string* out) {
    if (r->at >= r->text.size() || r->text[r->at] != '"') return 0;
    ++r->at;
    while (r->at < r->text.size()) {
        unsigned char c = static_cast<unsigned char>(r->text[r->at++]);
        if (c == '"') return 1;
        // JSON requires control characters to be escaped, so a raw newline or tab inside a string
        // is refused.
        if (c < 0x20) return 0;
        if (c != '\\') {
            if (out) out->push_back(static_cast<char>(c));
            continue;
        }
        if (r->at >= r->text.size()) return 0;
        char escape = r->text[r->at++];
        // The two arrays run in parallel: 'n' is at index 5 in kFrom, and kTo[5] is the newline.
        // An escape added to one needs its partner at the same index in the other.
        static const char kFrom[] = "\"\\/bfnrt";
        static const char kTo[] = "\"\\/\b\f\n\r\t";
        int simple = -1;
        for (int i = 0; kFrom[i]; ++i) {
            if (kFrom[i] == escape) simple = i;
        }
        if (simple >= 0) {
            if (out) out->push_back(kTo[simple]);
            continue;
        }
        if (escape != 'u') return 0;
        uint32_t code = 0;
        if (!Hex4(r, &code)) return 0;
        if (code >= 0xD800 && code < 0xDC00) {
            uint32_t low = 0;
            if (r->at + 2 > r->text.size() || r->text[r->at] != '\\' || r->text[r->at + 1] != 'u') return 0;
            r->at += 2;
            if (!Hex4(r, &low) || low < 0xDC00 || low >= 0xE000) return 0;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
            return 0;
        }
        if (out) Utf8Append(out, code);
    }
    // The text ended before the closing quote.
    return 0;
}

// Any other JSON value, passed over: a number, true, false, null, or a
// nested object or array (its strings read as strings).
int SkipValue(JsonReader* r, int depth) {
    SkipBlanks(r);
    // The depth limit bounds the recursion, so a body of many opening brackets cannot exhaust the
    // stack.
    if (r->at >= r->text.size() || depth > 32) return 0;
    char c = r->text[r->at];
    if (c == '"') return ReadString(r, nullptr);
    if (c == '{' || c == '[') {
        char close = c == '{' ? '}' : ']';
        ++r->at;
        SkipBlanks(r);
        // An empty object or array is closed here, because the loop below expects a value each
        // time round; "[1,]" is therefore refused.
        if (r->at < r->text.size() && r->text[r->at] == close) {
            ++r->at;
            return 1;
        }
        for (;;) {
            if (c == '{') {
                SkipBlanks(r);
                if (!ReadString(r, nullptr)) return 0;
                SkipBlanks(r);
                if (r->at >= r->text.size() || r->text[r->at++] != ':') return 0;
            }
            if (!SkipValue(r, depth + 1)) return 0;
            SkipBlanks(r);
            if (r->at >= r->text.size()) return 0;
            char next = r->text[r->at++];
            if (next == close) return 1;
            if (next != ',') return 0;
        }
    }
    size_t start = r->at;
    static const std::string kWordChars = "+-.0123456789eEtrufalsn";
    while (r->at < r->text.size() && kWordChars.find(r->text[r->at]) != std::string::npos) {
        ++r->at;
    }
    std::string word = r->text.substr(start, r->at - start);
    if (word == "true" || word == "false" || word == "null") return 1;
    // An empty word means that no value starts here, as with a stray comma or bracket.
    if (word.empty() || word.find_first_not_of("+-.0123456789eE") != std::string::npos) return 0;
    return 1;
}

int ReadJsonLogin(const std::string& body, std::string* login, std::string* password) {
    JsonReader r(body);
    int logins = 0, passwords = 0;
    SkipBlanks(&r);
    if (r.at >= body.size() || body[r.at++] != '{') return 0;
    SkipBlanks(&r);
    if (r.at < body.size() && body[r.at] == '}') {
        ++r.at;
    } else {
        for (;;) {
            SkipBlanks(&r);
            std::string key;
            if (!ReadString(&r, &key)) return 0;
            SkipBlanks(&r);
            if (r.at >= body.size() || body[r.at++] != ':') return 0;
            SkipBlanks(&r);
            std::string* target = key == "login" ? login : key == "password" ? password : nullptr;
            if (target != nullptr) {
                int* count = target == login ? &logins : &passwords;
                // ReadString appends to its target, so a second "login" would be joined to the
                // first; it is refused before being read. A value that is not a string is refused
                // too.
                if ((*count)++ || r.at >= body.size() || body[r.at] != '"') return 0;
                if (!ReadString(&r, target)) return 0;
            } else if (!SkipValue(&r, 0)) {
                return 0;
            }
            SkipBlanks(&r);
            if (r.at >= body.size()) return 0;
            char next = body[r.at++];
            if (next == '}') break;
            if (next != ',') return 0;
        }
    }
    SkipBlanks(&r);
    // Anything but blanks after the closing brace fails the read.
    return r.at == body.size() && logins == 1 && passwords == 1;
}

}  // namespace

int ReadLoginBody(const std::string& contentType, const std::string& body, std::string* login,
                  std::string* password) {
    login->clear();
    password->clear();
    login->reserve(body.size());
    password->reserve(body.size());
    // Only the first 16 characters are compared, so a parameter such as a charset may follow.
    if (contentType.compare(0, 16, "application/json") == 0) return ReadJsonLogin(body, login, password);
    // Requiring exactly 1 rejects a missing field (0), a repeated one (2 or more) and a bad escape
    // (-1) alike.
    return FormField(body, "login", login) == 1 && FormField(body, "password", password) == 1;
}
