// ReadLoginBody two ways. Generated: a login and a password of any bytes,
// written by an encoder of our own as JSON (raw, short escapes, \u escapes
// and surrogate pairs, blanks, other members, either order) or as a form
// (raw, %XX, '+' for a space, other fields, either order), read back equal.
// Arbitrary: a body that reads gives the same values on a second reading
// and when written again by the encoder and read back.
//
// Input: one byte for the mode (bit 0: JSON, bit 1: generated), then for
// generated inputs one byte for the login's length, the login, and the
// password up to the first NUL, after which come the encoder's choices.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "server/web/login_body.h"

namespace {

void Fail(const char* what, const std::string& body) {
    // %s stops at the first zero byte, so a body that holds one is printed only up to there. The
    // abort below is what libFuzzer records as a crash.
    std::fprintf(stderr, "login body: %s\n---\n%s\n---\n", what, body.c_str());
    std::abort();
}

// A supply of encoder decisions drawn from the fuzz input. It only borrows the bytes, which must
// outlive it, and starts over at the end, so a short input still drives a long encoding. With no
// bytes each decision is 0.
struct Choices {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    unsigned Next() { return size == 0 ? 0 : data[at++ % size]; }
};

const char kHex[] = "0123456789ABCDEF";

// Takes one choice for the case of the hex digits, then writes the low 16 bits of the code,
// highest digit first. A larger code has to be split into surrogates by the caller, or its upper
// bits would be lost.
void PutU(std::string* out, unsigned code, Choices* choices) {
    const char* digits = (choices->Next() & 1) ? "0123456789abcdef" : kHex;
    *out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out->push_back(digits[(code >> shift) & 0xF]);
}

// The code point of a well-formed UTF-8 sequence at `at`, 0 for none.
unsigned Utf8At(const std::string& text, size_t at, size_t* length) {
    unsigned char c = static_cast<unsigned char>(text[at]);
    // Lead bytes C0 and C1 could only begin overlong two-byte forms and those above F4 lie past
    // U+10FFFF, so they give 0, as do ASCII and continuation bytes.
    size_t n = c > 0xF4 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || at + n > text.size()) return 0;
    // The shift leaves the payload bits of the lead byte: for E2 82 AC, n is 3, the mask 0x0F
    // gives 2, and the loop below builds 0x20AC.
    unsigned code = c & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        unsigned char d = static_cast<unsigned char>(text[at + i]);
        if ((d & 0xC0) != 0x80) return 0;
        code = (code << 6) | (d & 0x3F);
    }
    // Overlong three- and four-byte forms, codes past U+10FFFF and encoded surrogates are turned
    // down too, so JsonString copies such bytes raw instead of escaping them as a code point.
    if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code < 0xE000)) {
        return 0;
    }
    *length = n;
    return code;
}

// Writes the text as a quoted JSON string, with one choice per step picking among the spellings
// allowed for that character. Whatever the choices, quotes, backslashes and control characters are
// escaped, and bytes from 0x80 that are not decoded go out as they are.
std::string JsonString(const std::string& text, Choices* choices) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned how = choices->Next() % 4;
        size_t length = 0;
        unsigned code = c >= 0x80 && how == 0 ? Utf8At(text, i, &length) : 0;
        if (code >= 0x10000) {
            // Splits the code into a surrogate pair: U+1F600 leaves 0xF600, which gives D83D and
            // DE00.
            code -= 0x10000;
            PutU(&out, 0xD800 + (code >> 10), choices);
            PutU(&out, 0xDC00 + (code & 0x3FF), choices);
            // The loop adds one itself, so this skips just the continuation bytes already covered
            // by the escape.
            i += length - 1;
        } else if (code != 0) {
            PutU(&out, code, choices);
            i += length - 1;
        } else if (c == '"' || c == '\\' || (c == '/' && how == 1)) {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x80 && (c < 0x20 || how == 2)) {
            const char* from = "\b\f\n\r\t";
            const char* to = "bfnrt";
            const char* simple = c != 0 && how != 2 ? std::strchr(from, c) : nullptr;
            if (simple != nullptr) {
                out.push_back('\\');
                out.push_back(to[simple - from]);
            } else {
                PutU(&out, c, choices);
            }
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

std::string Blank(Choices* choices) {
    static const char* const kBlanks[] = {"", "", " ", "\n\t", "\r\n  "};
    return kBlanks[choices->Next() % 5];
}

std::string JsonBody(const std::string& login, const std::string& password, Choices* choices) {
    // Members the reader must pass over: the nested "login" and the upper-case "LOGIN" would make
    // ReadBack fail if either were taken for the real one.
    static const char* const kOthers[] = {"\"remember\":true", "\"n\":-1.5e3", "\"x\":null",
                                          "\"deep\":{\"a\":[1,{\"login\":\"no\"},[]],\"b\":\"\\u00e9\"}",
                                          "\"LOGIN\":\"other\""};
    std::string members[3] = {"\"login\"" + Blank(choices) + ":" + Blank(choices) + JsonString(login, choices),
                              "\"password\"" + Blank(choices) + ":" + Blank(choices) + JsonString(password, choices),
                              kOthers[choices->Next() % 5]};
    int order = static_cast<int>(choices->Next() % 6);
    int others = static_cast<int>(choices->Next() & 1);
    static const int kOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    std::string body = Blank(choices) + "{";
    int written = 0;
    for (int i = 0; i < 3; ++i) {
        int m = kOrders[order][i];
        if (m == 2 && !others) continue;
        // Counts members written, not loop turns, so no comma leads when the extra member comes
        // first in the order but is left out.
        if (written++) body += Blank(choices) + "," + Blank(choices);
        body += members[m];
    }
    return body + Blank(choices) + "}" + Blank(choices);
}

// '%', '&', '=' and '+' are not in the plain set and so always go out as %XX; raw, they would be
// read as syntax. A space becomes '+' or %20.
std::string FormValue(const std::string& text, Choices* choices) {
    std::string out;
    for (unsigned char c : text) {
        unsigned how = choices->Next() % 3;
        int plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c != 0 && std::strchr("-._~*!'()/:;,@$", c) != nullptr);
        if (c == ' ' && how == 0) {
            out.push_back('+');
        } else if (plain && how != 2) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string FormBody(const std::string& login, const std::string& password, Choices* choices) {
    static const char* const kOthers[] = {"remember=1", "", "loginx=a", "x=%7A&y", "Login=other"};
    // %6F is 'o', so the second spelling checks that field names are decoded as well as values.
    std::string fields[3] = {(choices->Next() & 1 ? "login=" : "l%6Fgin=") + FormValue(login, choices),
                             "password=" + FormValue(password, choices), kOthers[choices->Next() % 5]};
    // The fields are rotated, not freely permuted. An empty extra field leaves a stray '&' at the
    // start, at the end or doubled in the middle, which the reader has to accept.
    int first = static_cast<int>(choices->Next() % 3);
    std::string body;
    for (int i = 0; i < 3; ++i) {
        if (i) body += "&";
        body += fields[(first + i) % 3];
    }
    return body;
}

const char* ContentType(int json, Choices* choices) {
    if (json) return choices->Next() & 1 ? "application/json" : "application/json; charset=utf-8";
    // A form sent with an empty content type must be read as a form too.
    return choices->Next() & 1 ? "application/x-www-form-urlencoded" : "";
}

// Encodes the pair and demands that the reader accept it and return exactly the same bytes. Any
// refusal is a failure here, so the encoder may only produce bodies that are valid.
void ReadBack(int json, const std::string& login, const std::string& password, Choices* choices) {
    std::string body = json ? JsonBody(login, password, choices) : FormBody(login, password, choices);
    std::string readLogin, readPassword;
    if (!ReadLoginBody(ContentType(json, choices), body, &readLogin, &readPassword)) Fail("refused", body);
    if (readLogin != login || readPassword != password) Fail("read back other values", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int json = data[0] & 1;
    if (data[0] & 2) {
        if (size < 2) return 0;
        std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
        size_t loginLength = data[1] < rest.size() ? data[1] : rest.size();
        std::string login = rest.substr(0, loginLength);
        // The search starts behind the login, so a login may contain zero bytes but a generated
        // password cannot. After the mode byte, 02 'a' 'b' 'c' 00 07 gives login "ab", password
        // "c" and the single choice byte 07.
        size_t nul = rest.find('\0', loginLength);
        std::string password = rest.substr(loginLength, nul == std::string::npos ? std::string::npos : nul - loginLength);
        size_t choicesAt = nul == std::string::npos ? rest.size() : nul + 1;
        Choices choices{data + 2 + choicesAt, rest.size() - choicesAt};
        ReadBack(json, login, password, &choices);
        return 0;
    }

    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const char* type = json ? "application/json" : "application/x-www-form-urlencoded";
    std::string login, password;
    int ok = ReadLoginBody(type, body, &login, &password);
    std::string login2, password2;
    // A refusal is fine for arbitrary bytes as long as it repeats; the values are compared only
    // when the body was read.
    if (ReadLoginBody(type, body, &login2, &password2) != ok || (ok && (login2 != login || password2 != password))) {
        Fail("second reading differs", body);
    }
    if (!ok) return 0;
    // The whole input, mode byte included, serves as choices, so the supply is never empty here.
    Choices choices{data, size};
    ReadBack(json, login, password, &choices);
    return 0;
}
