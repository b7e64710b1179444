// LoadSettings on arbitrary file contents delivered in reads of arbitrary
// sizes (a file stub stands in for the platform), against a model of the
// line rules written for this test: its own UTF-8 decoder (each ill-formed
// part one U+FFFD, a BOM skipped at the start), lines of at most 143
// characters, comments and empty lines skipped, five positional values with
// their cuts, trimming and _wtol conversion. Every limit must hold: a port
// name of at most 9 characters, login and password of at most 35 bytes of
// whole UTF-8 characters, an interval of at least 30, the file closed.
//
// Input: byte 0 = flags (bit 0: the file ends in a read error, bit 1: no
// file), byte 1 = n, then n read sizes (one byte each, used in turn; 0
// reads 1 byte), then the contents.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/settings.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "settings: %s\n", what);
    std::abort();
}

// ---- The file stub ---------------------------------------------------------

const FileHandle kTheFile = 42;
const wchar_t kDirectory[] = L"/fuzz/";

const uint8_t* contents;
size_t contentsSize;
size_t readAt;
bool endsInError;
bool fileExists;
std::vector<size_t> readSizes;
size_t nextRead;
int opens;
int closes;
int readsAfterEnd;

}  // namespace

int PlatformExecutableDirectory(wchar_t* path, size_t capacity) {
    if (capacity < sizeof kDirectory / sizeof kDirectory[0]) return 0;
    std::wcscpy(path, kDirectory);
    return 1;
}

FileHandle PlatformOpenFile(const wchar_t* path) {
    if (std::wcscmp(path, L"/fuzz/settings.ini") != 0) Fail("another file is opened");
    ++opens;
    return fileExists ? kTheFile : kNoFile;
}

long PlatformReadFile(FileHandle file, void* area, size_t capacity) {
    if (file != kTheFile || closes > 0) Fail("a read of a file that is not open");
    if (capacity == 0) Fail("a read of no bytes");
    if (readAt == contentsSize) {
        // Nothing may read on for ever past the end.
        if (++readsAfterEnd > 4) Fail("reads go on after the end of the file");
        return endsInError ? -1 : 0;
    }
    size_t size = readSizes[nextRead];
    nextRead = (nextRead + 1) % readSizes.size();
    if (size == 0) size = 1;
    if (size > capacity) size = capacity;
    if (size > contentsSize - readAt) size = contentsSize - readAt;
    std::memcpy(area, contents + readAt, size);
    readAt += size;
    return static_cast<long>(size);
}

void PlatformCloseFile(FileHandle file) {
    if (file != kTheFile) Fail("another file is closed");
    ++closes;
}

namespace {

// ---- The model ---------------------------------------------------------------

const char32_t kReplacement = 0xFFFD;

// UTF-8 to characters; every maximal ill-formed part becomes one U+FFFD.
// A sequence cut by the end gives U+FFFD only when the end is a true end
// (`finished`), not a read error.
std::u32string Decode(const uint8_t* bytes, size_t size, bool finished = true) {
    std::u32string out;
    size_t i = 0;
    while (i < size) {
        uint8_t b = bytes[i];
        int need;
        char32_t cp;
        uint8_t lower = 0x80;
        uint8_t upper = 0xBF;
        if (b < 0x80) {
            out += b;
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            cp = b & 0x0F;
            if (b == 0xE0) lower = 0xA0;
            if (b == 0xED) upper = 0x9F;  // no surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            cp = b & 0x07;
            if (b == 0xF0) lower = 0x90;
            if (b == 0xF4) upper = 0x8F;  // nothing beyond U+10FFFF
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool whole = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= size || bytes[j] < lower || bytes[j] > upper) {
                whole = false;
                break;
            }
            cp = cp << 6 | (bytes[j] & 0x3F);
            lower = 0x80;
            upper = 0xBF;
        }
        if (!whole && j >= size && !finished) break;
        out += whole ? cp : kReplacement;
        i = j;  // a broken sequence ends before the byte that broke it
    }
    return out;
}

std::string Encode(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

std::u32string Trim(std::u32string text) {
    while (!text.empty() && (text.back() == U' ' || text.back() == U'\r' || text.back() == U'\n')) text.pop_back();
    return text;
}

std::u32string Cut(std::u32string text, size_t limit) {
    if (text.size() > limit) text.resize(limit);
    return text;
}

// _wtol: white space, a sign, digits; saturated at the 32-bit limits.
int32_t WideInteger(const std::u32string& text) {
    std::wstring wide(text.begin(), text.end());
    long value = std::wcstol(wide.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Into at most 35 bytes, never half a character.
std::string EightBit(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) {
        std::string bytes = Encode(c);
        if (out.size() + bytes.size() > 35) break;
        out += bytes;
    }
    return out;
}

struct Values {
    std::u32string portName = U"COM1:";
    int32_t baudRate = 4800;
    std::string login;
    std::string password;
    int32_t reportInterval = 30;
};

Values Model(const uint8_t* bytes, size_t size, bool error) {
    Values values;
    std::u32string text = Decode(bytes, size, !error);
    if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
    // Lines of at most 143 characters, each through its LF.
    std::vector<std::u32string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(U'\n', at);
        size_t length = end == std::u32string::npos ? text.size() - at : end + 1 - at;
        if (length > 143) length = 143;
        lines.push_back(text.substr(at, length));
        at += length;
    }
    // A read error spoils the line it falls into: the last one, unless
    // that one was already complete.
    if (error && !lines.empty() && lines.back().back() != U'\n' && lines.back().size() < 143) {
        lines.pop_back();
    }
    int index = 0;
    for (const std::u32string& line : lines) {
        char32_t first = line[0];
        if (first == U'#' || first == U'\n' || first == U'\r') continue;
        // A NUL ends the text of a line (the line still counts).
        std::u32string value = line.substr(0, line.find(U'\0'));
        switch (index) {
            case 0: values.portName = Trim(Cut(value, 9)); break;
            case 1: values.baudRate = WideInteger(Trim(value)); break;
            case 2: values.login = EightBit(Trim(Cut(value, 35))); break;
            case 3: values.password = EightBit(Trim(Cut(value, 35))); break;
            case 4: {
                int32_t interval = WideInteger(Trim(value));
                values.reportInterval = interval < 30 ? 30 : interval;
                break;
            }
            default: break;
        }
        ++index;
    }
    return values;
}

bool WholeUtf8(const char* text) {
    size_t length = std::strlen(text);
    std::u32string decoded = Decode(reinterpret_cast<const uint8_t*>(text), length);
    std::string again;
    for (char32_t c : decoded) again += Encode(c);
    return again == text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    endsInError = (data[0] & 1) != 0;
    fileExists = (data[0] & 2) == 0;
    size_t sizeCount = data[1];
    size_t at = 2;
    readSizes.clear();
    for (size_t i = 0; i < sizeCount && at < size; ++i) readSizes.push_back(data[at++]);
    if (readSizes.empty()) readSizes.push_back(255);
    contents = data + at;
    contentsSize = size - at;
    readAt = 0;
    nextRead = 0;
    opens = 0;
    closes = 0;
    readsAfterEnd = 0;

    settings = Settings();
    LoadSettings();

    if (opens != 1) Fail("the file is not opened once");
    if (closes != (fileExists ? 1 : 0)) Fail("the file is not closed once");
    // The limits, whatever the contents.
    if (std::wmemchr(settings.portName, L'\0', kPortNameLimit + 1) == nullptr) Fail("an unterminated port name");
    if (std::memchr(settings.login, '\0', kCredentialLimit + 1) == nullptr) Fail("an unterminated login");
    if (std::memchr(settings.password, '\0', kCredentialLimit + 1) == nullptr) Fail("an unterminated password");
    if (settings.reportInterval < 30) Fail("an interval below 30");
    if (!WholeUtf8(settings.login) || !WholeUtf8(settings.password)) Fail("a login or password of broken UTF-8");

    Values want;
    if (fileExists) want = Model(contents, contentsSize, endsInError);
    std::u32string portName(settings.portName, settings.portName + std::wcslen(settings.portName));
    if (portName != want.portName) {
        for (char32_t c : portName) std::fprintf(stderr, " %x", static_cast<unsigned>(c));
        std::fprintf(stderr, " <- LoadSettings\n");
        for (char32_t c : want.portName) std::fprintf(stderr, " %x", static_cast<unsigned>(c));
        std::fprintf(stderr, " <- model\n");
        Fail("the port name differs from the model");
    }
    if (settings.baudRate != want.baudRate) Fail("the baud rate differs from the model");
    if (want.login != settings.login) Fail("the login differs from the model");
    if (want.password != settings.password) Fail("the password differs from the model");
    if (settings.reportInterval != want.reportInterval) Fail("the interval differs from the model");
    return 0;
}
