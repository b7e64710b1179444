#include "shell/settings.h"

#include <cwchar>

#include "platform/platform.h"
#include "text/decimal.h"
#include "text/utf8.h"

Settings settings;

namespace {

const size_t kPathCapacity = 260;
const wchar_t kFileName[] = L"settings.ini";
// One read gives at most 143 units and a terminator; a longer line comes
// in pieces, each taken as a line of its own.
const int kLineCapacity = 144;
const uint32_t kByteOrderMark = 0xFEFF;
// Port name, baud rate, login, password, interval.
const int kValueLineCount = 5;

// Reads settings.ini piece by piece, decoding UTF-8 across reads of any size.
struct LineReader {
    FileHandle file;
    unsigned char bytes[128];
    long count;
    long position;
    bool ended;  // end of file or a read error: nothing more comes
    bool failed;
    bool started;  // the first character has been seen (a BOM is only skipped there)
    Utf8Decoder decoder;
    wchar_t pending[4];  // decoded units that did not fit into the last piece
    int pendingCount;
};

// Decodes more units into reader->pending; gives 0 when the file is over.
bool DecodeMore(LineReader* reader) {
    while (reader->pendingCount == 0) {
        uint32_t decoded[2];
        int count = 0;
        if (reader->ended) return false;
        if (reader->position == reader->count) {
            long n = PlatformReadFile(reader->file, reader->bytes, sizeof reader->bytes);
            if (n <= 0) {
                reader->ended = true;
                reader->failed = n < 0;
                count = Utf8DecodeEnd(&reader->decoder, decoded);
            } else {
                reader->count = n;
                reader->position = 0;
            }
        }
        if (!reader->ended) count = Utf8Decode(&reader->decoder, reader->bytes[reader->position++], decoded);
        for (int i = 0; i < count; ++i) {
            bool byteOrderMark = !reader->started && decoded[i] == kByteOrderMark;
            reader->started = true;
            if (byteOrderMark) continue;
            reader->pendingCount += CodePointToWide(decoded[i], reader->pending + reader->pendingCount);
        }
    }
    return true;
}

// Reads the next piece into `line`, the way a wide line read with a
// 144-unit buffer does: up to and including LF, at most 143 units. Gives
// 0 at the end of the file or on a read error.
bool ReadPiece(LineReader* reader, wchar_t* line) {
    int length = 0;
    while (length < kLineCapacity - 1 && DecodeMore(reader)) {
        wchar_t unit = reader->pending[0];
        for (int i = 1; i < reader->pendingCount; ++i) reader->pending[i - 1] = reader->pending[i];
        --reader->pendingCount;
        line[length++] = unit;
        if (unit == L'\n') break;
    }
    line[length] = L'\0';
    if (reader->failed) return false;  // what a failed read left is not trusted
    return length > 0;
}

bool IsHighSurrogate(wchar_t unit) {
    return sizeof(wchar_t) == 2 && unit >= 0xD800 && unit <= 0xDBFF;
}

// Ends `line` after `limit` units, unless it is shorter; a surrogate
// pair is not split.
void CutAfter(wchar_t* line, size_t limit) {
    if (std::wcslen(line) <= limit) return;
    if (limit > 0 && IsHighSurrogate(line[limit - 1])) --limit;
    line[limit] = L'\0';
}

bool FormPath(wchar_t* path) {
    if (PlatformExecutableDirectory(path, kPathCapacity) == 0) return false;
    size_t length = std::wcslen(path);
    const size_t nameLength = sizeof kFileName / sizeof kFileName[0];  // with the terminator
    if (length + nameLength > kPathCapacity) return false;
    std::wmemcpy(path + length, kFileName, nameLength);
    return true;
}

void StoreValue(int index, wchar_t* line) {
    switch (index) {
        case 0:
            CutAfter(line, kPortNameLimit);
            std::wcscpy(settings.portName, TrimLineEnd(line));
            break;
        case 1:
            settings.baudRate = ParseDecimalInteger(TrimLineEnd(line));
            break;
        case 2:
            CutAfter(line, kCredentialLimit);
            WideToUtf8(TrimLineEnd(line), settings.login, sizeof settings.login);
            break;
        case 3:
            CutAfter(line, kCredentialLimit);
            WideToUtf8(TrimLineEnd(line), settings.password, sizeof settings.password);
            break;
        case 4: {
            int32_t interval = ParseDecimalInteger(TrimLineEnd(line));
            settings.reportInterval = interval < kMinimumReportInterval ? kMinimumReportInterval : interval;
            break;
        }
        default:
            break;
    }
}

}  // namespace

wchar_t* TrimLineEnd(wchar_t* text) {
    size_t length = std::wcslen(text);
    while (length > 0 && (text[length - 1] == L' ' || text[length - 1] == L'\r' || text[length - 1] == L'\n')) {
        text[--length] = L'\0';
    }
    return text;
}

void LoadSettings() {
    // A path that cannot be formed is taken as a missing file.
    wchar_t path[kPathCapacity];
    if (!FormPath(path)) return;
    LineReader reader{};
    reader.file = PlatformOpenFile(path);
    if (reader.file == kNoFile) return;
    wchar_t line[kLineCapacity];
    int index = 0;
    // Once the five values are taken the rest of the file does not matter,
    // so a huge file costs no more than its first lines.
    while (index < kValueLineCount && ReadPiece(&reader, line)) {
        // Comments and empty lines do not count.
        if (line[0] == L'#' || line[0] == L'\n' || line[0] == L'\r') continue;
        StoreValue(index, line);
        ++index;
    }
    PlatformCloseFile(reader.file);
}
