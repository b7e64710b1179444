// The exports, written from a cursor that reads the store one page at a
// time: a range of any length costs one page of positions and one page of
// text in memory.
#include "server/export/export.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "server/export/export_number.h"
#include "server/export/export_text.h"
#include "text/iso_time.h"

namespace {

// The namespace of our GPX extension. GPX's own <speed> means metres per
// second; Vestrel sends knots, so they go in an element of ours, as sent.
const char kGpxExtensionNamespace[] = "urn:x-vestrel:gpx-extensions:1";

// Room asked for before a row is written: its numbers, its time and its
// fixed text; the login and the address are added to it.
const size_t kRowRoom = 4 * kExportNumberLength + kIsoTimeLength + 256;

// Produce moves through these in order. GPX and CSV go header, body, footer, done; GeoJSON goes
// header, line pass, points pass, footer, done, or straight from the line pass to the footer when
// the range is empty. The body and both passes stay in their state for one call per page.
enum CursorState {
    kHeader,
    kBody,        // GPX and CSV: one pass over the range
    kLinePass,    // GeoJSON: the LineString's coordinates
    kPointsPass,  // GeoJSON: then one Point feature per position
    kFooter,
    kDone,
};

// What a GeoJSON Point feature shows of a position, as the line pass keeps
// it for the points.
struct PointFields {
    int64_t receivedMs;
    double latitude;
    double longitude;
    double speed;
};

}  // namespace

struct ExportCursor {
    Store* store = nullptr;
    std::string login;
    int64_t fromMs = 0;
    int64_t toMs = 0;
    ExportFormat format = kExportCsv;
    CursorState state = kHeader;
    // Set by ReadPage and never cleared, so each later ReadExport returns -1 with the same error
    // instead of going on after a gap.
    int failed = 0;
    std::string error;

    // The key after which the next page starts.
    int64_t afterMs = std::numeric_limits<int64_t>::min();
    // Breaks ties between positions received in the same millisecond. ReadPage moves both halves
    // of the key together.
    int64_t afterId = std::numeric_limits<int64_t>::min();
    std::vector<Position> page;

    // Text made but not yet handed out: text[handedOut, made). The
    // vector's size is its capacity, so it is filled in place.
    std::vector<char> text;
    size_t made = 0;
    size_t handedOut = 0;

    // The login as the format writes it (escaped, quoted), made again only
    // when a row's login is another.
    std::string loginFor;
    std::string loginText;
    int loginMade = 0;

    // GeoJSON: the first position waits until a second one makes a line
    // (a LineString needs two); the points describe the same positions as
    // the line even while reports arrive.
    int linePositions = 0;
    std::string firstCoordinates;
    int64_t lastMs = 0;
    int64_t lastId = 0;
    int features = 0;
    // The line pass keeps each position's fields in an unnamed temporary
    // file, read back for the points, so the store is read once. Without
    // one (no temporary directory, or every login's positions, which the
    // fields do not name) the points pass reads the store again up to the
    // line's last key.
    FILE* spool = nullptr;
    std::vector<PointFields> fields;

    // The text of the last day a time was written in (its midnight), as
    // the rows of a day share their date.
    int64_t timeDay = std::numeric_limits<int64_t>::min();
    char dayText[kIsoTimeLength] = {};
    size_t dayLength = 0;
};

void AppendNumber(std::string* out, double value) {
    char text[kExportNumberLength];
    out->append(text, WriteExportNumber(value, text));
}

// Works in one pass over the input, so the ampersand of an escape it has just written is not
// escaped again. Bytes of multi-byte UTF-8 characters go through unchanged.
void AppendXmlText(std::string* out, const std::string& text) {
    for (char c : text) {
        switch (c) {
            case '&': out->append("&amp;"); break;
            case '<': out->append("&lt;"); break;
            case '>': out->append("&gt;"); break;
            case '"': out->append("&quot;"); break;
            case '\'': out->append("&apos;"); break;
            default: out->push_back(c);
        }
    }
}

void AppendTime(std::string* out, int64_t ms) {
    char text[kIsoTimeLength];
    out->append(text, WriteIsoTime(ms, text));
}

void AppendJsonString(std::string* out, const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    out->push_back('"');
    for (char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character below; the unsigned value keeps it out of that branch.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (u < 0x20) {
            out->append("\\u00");
            out->push_back(kHex[u >> 4]);
            out->push_back(kHex[u & 15]);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

namespace {

int NeedsCsvQuotes(const std::string& text) {
    // A plain loop: find_first_of looks for each of the four in turn.
    for (char c : text) {
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return 1;
    }
    return 0;
}

}  // namespace

void AppendCsvField(std::string* out, const std::string& text) {
    if (!NeedsCsvQuotes(text)) {
        out->append(text);
        return;
    }
    out->push_back('"');
    for (char c : text) {
        if (c == '"') out->push_back('"');
        out->push_back(c);
    }
    out->push_back('"');
}

namespace {

// ---- The cursor's text, written in place ----

// Room for `length` more bytes at the end of the cursor's text.
char* Room(ExportCursor* cursor, size_t length) {
    if (cursor->text.size() - cursor->made < length)
        cursor->text.resize(std::max(2 * cursor->text.size(), cursor->made + length));
    return cursor->text.data() + cursor->made;
}

// What was written from Room's pointer ends at `end`.
void Made(ExportCursor* cursor, char* end) { cursor->made = static_cast<size_t>(end - cursor->text.data()); }

void PutString(ExportCursor* cursor, const std::string& text) {
    char* at = Room(cursor, text.size());
    std::memcpy(at, text.data(), text.size());
    Made(cursor, at + text.size());
}

template <size_t N>
char* Put(char* at, const char (&literal)[N]) {
    std::memcpy(at, literal, N - 1);
    return at + N - 1;
}

char* Put(char* at, const std::string& text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

char* PutNumber(char* at, double value) { return at + WriteExportNumber(value, at); }

const int64_t kMsPerDay = 86400000;
const size_t kDatePart = 11;  // "2026-12-24T"

char* PutTwoDigits(char* at, int64_t value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
}

// As WriteIsoTime, with the date taken from the cursor when the day is the
// last one's; nothing outside the years ISO text has.
char* PutTime(ExportCursor* cursor, char* at, int64_t ms) {
    int64_t day = ms / kMsPerDay;
    int64_t rest = ms % kMsPerDay;
    if (rest < 0) {
        rest += kMsPerDay;
        --day;
    }
    if (day != cursor->timeDay) {
        cursor->dayLength = WriteIsoTime(day * kMsPerDay, cursor->dayText);
        cursor->timeDay = day;
    }
    if (cursor->dayLength != kIsoTimeLength) return at;
    std::memcpy(at, cursor->dayText, kDatePart);
    at = PutTwoDigits(at + kDatePart, rest / 3600000);
    *at++ = ':';
    at = PutTwoDigits(at, rest / 60000 % 60);
    *at++ = ':';
    at = PutTwoDigits(at, rest / 1000 % 60);
    *at++ = '.';
    *at++ = static_cast<char>('0' + rest % 1000 / 100);
    at = PutTwoDigits(at, rest % 100);
    *at++ = 'Z';
    return at;
}

// `login` as the cursor's format writes it.
const std::string& LoginText(ExportCursor* cursor, const std::string& login) {
    if (cursor->loginMade && login == cursor->loginFor) return cursor->loginText;
    cursor->loginFor = login;
    cursor->loginText.clear();
    if (cursor->format == kExportCsv)
        AppendCsvField(&cursor->loginText, login);
    else
        AppendJsonString(&cursor->loginText, login);
    cursor->loginMade = 1;
    return cursor->loginText;
}

char* PutCoordinates(char* at, double latitude, double longitude) {
    *at++ = '[';
    at = PutNumber(at, longitude);  // GeoJSON puts longitude first
    *at++ = ',';
    at = PutNumber(at, latitude);
    *at++ = ']';
    return at;
}

void AppendHeader(ExportCursor* cursor) {
    std::string out;
    switch (cursor->format) {
        case kExportGpx:
            out.append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<gpx version=\"1.1\" creator=\"vestrel-server\""
                       " xmlns=\"http://www.topografix.com/GPX/1/1\""
                       " xmlns:vestrel=\"");
            out.append(kGpxExtensionNamespace);
            out.append("\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                       " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1"
                       " http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
                       "<trk><name>");
            AppendXmlText(&out, cursor->login);
            out.append("</name><trkseg>\n");
            break;
        case kExportGeoJson:
            out.append("{\"type\":\"FeatureCollection\",\"features\":[");
            break;
        case kExportCsv:
            out.append("time,login,latitude,longitude,speed_knots,address\r\n");
            break;
    }
    PutString(cursor, out);
}

void AppendFooter(ExportCursor* cursor) {
    switch (cursor->format) {
        case kExportGpx: PutString(cursor, "</trkseg></trk>\n</gpx>\n"); break;
        case kExportGeoJson: PutString(cursor, "]}\n"); break;
        case kExportCsv: break;
    }
}

void AppendGpxPoint(ExportCursor* cursor, const Position& position) {
    char* at = Room(cursor, kRowRoom);
    at = Put(at, "<trkpt lat=\"");
    at = PutNumber(at, position.latitude);
    at = Put(at, "\" lon=\"");
    at = PutNumber(at, position.longitude);
    at = Put(at, "\"><time>");
    at = PutTime(cursor, at, position.receivedMs);
    at = Put(at, "</time><extensions><vestrel:speed_knots>");
    at = PutNumber(at, position.speed);
    at = Put(at, "</vestrel:speed_knots></extensions></trkpt>\n");
    Made(cursor, at);
}

void AppendCsvRow(ExportCursor* cursor, const Position& position) {
    const std::string& login = LoginText(cursor, position.login);
    // An address is an IP address as text, which needs no quotes; another
    // is quoted on its own.
    std::string quoted;
    if (NeedsCsvQuotes(position.address)) AppendCsvField(&quoted, position.address);
    const std::string& address = quoted.empty() ? position.address : quoted;
    char* at = Room(cursor, kRowRoom + login.size() + address.size());
    at = PutTime(cursor, at, position.receivedMs);
    *at++ = ',';
    at = Put(at, login);
    *at++ = ',';
    at = PutNumber(at, position.latitude);
    *at++ = ',';
    at = PutNumber(at, position.longitude);
    *at++ = ',';
    at = PutNumber(at, position.speed);
    *at++ = ',';
    at = Put(at, address);
    at = Put(at, "\r\n");
    Made(cursor, at);
}

void AppendLinePoint(ExportCursor* cursor, const Position& position) {
    ++cursor->linePositions;
    if (cursor->linePositions == 1) {
        char first[2 * kExportNumberLength + 3];
        cursor->firstCoordinates.assign(first, PutCoordinates(first, position.latitude, position.longitude));
        return;
    }
    if (cursor->linePositions == 2) {
        const std::string& login = LoginText(cursor, cursor->login);
        char* at = Room(cursor, kRowRoom + login.size() + cursor->firstCoordinates.size());
        at = Put(at, "\n{\"type\":\"Feature\",\"properties\":{\"login\":");
        at = Put(at, login);
        at = Put(at, "},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[");
        Made(cursor, Put(at, cursor->firstCoordinates));
        ++cursor->features;
    }
    char* at = Room(cursor, kRowRoom);
    *at++ = ',';
    Made(cursor, PutCoordinates(at, position.latitude, position.longitude));
}

void AppendPointFeature(ExportCursor* cursor, const std::string& loginName, const PointFields& point) {
    const std::string& login = LoginText(cursor, loginName);
    char* at = Room(cursor, kRowRoom + login.size());
    if (cursor->features++ > 0) *at++ = ',';
    at = Put(at, "\n{\"type\":\"Feature\",\"properties\":{\"login\":");
    at = Put(at, login);
    at = Put(at, ",\"time\":\"");
    at = PutTime(cursor, at, point.receivedMs);
    at = Put(at, "\",\"speed\":");
    at = PutNumber(at, point.speed);
    at = Put(at, "},\"geometry\":{\"type\":\"Point\",\"coordinates\":");
    at = PutCoordinates(at, point.latitude, point.longitude);
    Made(cursor, Put(at, "}}"));
}

PointFields FieldsOf(const Position& position) {
    return {position.receivedMs, position.latitude, position.longitude, position.speed};
}

// ---- The GeoJSON points' temporary file ----

// An unnamed temporary file in $TMPDIR (or /tmp); null when none can be made.
FILE* OpenSpool() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/vestrel-export-XXXXXX";
    const int fd = mkstemp(&path[0]);
    if (fd < 0) return nullptr;
    unlink(path.c_str());
    FILE* file = fdopen(fd, "w+b");
    if (!file) close(fd);
    return file;
}

void CloseSpool(ExportCursor* cursor) {
    if (cursor->spool) std::fclose(cursor->spool);
    cursor->spool = nullptr;
}

// Keeps the fields of the page's positions; when the file fails, it is
// dropped and the points are read from the store instead.
void SpoolPage(ExportCursor* cursor) {
    if (!cursor->spool || cursor->page.empty()) return;
    cursor->fields.clear();
    for (const Position& position : cursor->page) cursor->fields.push_back(FieldsOf(position));
    if (std::fwrite(cursor->fields.data(), sizeof(PointFields), cursor->fields.size(), cursor->spool) !=
        cursor->fields.size())
        CloseSpool(cursor);
}

// Reads the next page of points from the file; 0 when it failed.
int ReadSpoolPage(ExportCursor* cursor, int* last) {
    cursor->fields.resize(kExportPageSize);
    const size_t got = std::fread(cursor->fields.data(), sizeof(PointFields), kExportPageSize, cursor->spool);
    cursor->fields.resize(got);
    if (got < kExportPageSize && std::ferror(cursor->spool)) {
        cursor->failed = 1;
        cursor->error = "the export's temporary file could not be read";
        return 0;
    }
    *last = got < kExportPageSize;
    return 1;
}

// Reads the next page into cursor->page; 0 when the store failed. A page
// shorter than asked for is the last one, which `last` reports.
int ReadPage(ExportCursor* cursor, int* last) {
    cursor->page.clear();
    std::string error;
    PositionQuery query;
    query.login = cursor->login;
    query.fromMs = cursor->fromMs;
    query.toMs = cursor->toMs;
    query.afterMs = cursor->afterMs;
    query.afterId = cursor->afterId;
    query.limit = kExportPageSize;
    if (!ReadPositions(cursor->store, query, &cursor->page, &error)) {
        cursor->failed = 1;
        cursor->error = error.empty() ? "the store could not be read" : error;
        return 0;
    }
    *last = cursor->page.size() < kExportPageSize;
    if (!cursor->page.empty()) {
        cursor->afterMs = cursor->page.back().receivedMs;
        cursor->afterId = cursor->page.back().id;
    }
    return 1;
}

// Orders by time, then id, and is strict: (5000, 8) comes after (5000, 7), but (5000, 7) does not
// come after itself.
int AfterKey(const Position& position, int64_t ms, int64_t id) {
    return position.receivedMs > ms || (position.receivedMs == ms && position.id > id);
}

// Makes the next piece of text; 0 when the store failed.
int Produce(ExportCursor* cursor) {
    int last = 0;
    switch (cursor->state) {
        case kHeader:
            AppendHeader(cursor);
            if (cursor->format == kExportGeoJson && !cursor->login.empty()) cursor->spool = OpenSpool();
            cursor->state = cursor->format == kExportGeoJson ? kLinePass : kBody;
            return 1;
        case kBody:
            if (!ReadPage(cursor, &last)) return 0;
            for (const Position& position : cursor->page) {
                if (cursor->format == kExportGpx)
                    AppendGpxPoint(cursor, position);
                else
                    AppendCsvRow(cursor, position);
            }
            if (last) cursor->state = kFooter;
            return 1;
        case kLinePass:
            if (!ReadPage(cursor, &last)) return 0;
            for (const Position& position : cursor->page) AppendLinePoint(cursor, position);
            SpoolPage(cursor);
            if (!cursor->page.empty()) {
                cursor->lastMs = cursor->page.back().receivedMs;
                cursor->lastId = cursor->page.back().id;
            }
            if (last) {
                if (cursor->linePositions >= 2) PutString(cursor, "]}}");
                if (cursor->spool && (std::fflush(cursor->spool) != 0 || std::fseek(cursor->spool, 0, SEEK_SET) != 0))
                    CloseSpool(cursor);
                cursor->afterMs = std::numeric_limits<int64_t>::min();
                cursor->afterId = std::numeric_limits<int64_t>::min();
                cursor->state = cursor->linePositions > 0 ? kPointsPass : kFooter;
            }
            return 1;
        case kPointsPass:
            if (cursor->spool) {
                if (!ReadSpoolPage(cursor, &last)) return 0;
                for (const PointFields& point : cursor->fields) AppendPointFeature(cursor, cursor->login, point);
            } else {
                if (!ReadPage(cursor, &last)) return 0;
                for (const Position& position : cursor->page) {
                    if (AfterKey(position, cursor->lastMs, cursor->lastId)) {
                        last = 1;
                        break;
                    }
                    AppendPointFeature(cursor, position.login, FieldsOf(position));
                }
            }
            if (last) cursor->state = kFooter;
            return 1;
        case kFooter:
            AppendFooter(cursor);
            CloseSpool(cursor);
            cursor->state = kDone;
            return 1;
        case kDone:
            return 1;
    }
    return 1;
}

}  // namespace

// Matches the exact lower-case text, so "GPX" gives 0. On 0 the caller's format is left untouched.
int ParseExportFormat(const std::string& text, ExportFormat* format) {
    if (text == "gpx") {
        *format = kExportGpx;
    } else if (text == "geojson") {
        *format = kExportGeoJson;
    } else if (text == "csv") {
        *format = kExportCsv;
    } else {
        return 0;
    }
    return 1;
}

const char* ExportContentType(ExportFormat format) {
    switch (format) {
        case kExportGpx: return "application/gpx+xml";
        case kExportGeoJson: return "application/geo+json";
        case kExportCsv: return "text/csv; charset=utf-8; header=present";
    }
    // Reached only by a value outside the enum; the switch covers its three names.
    return "application/octet-stream";
}

const char* ExportExtension(ExportFormat format) {
    switch (format) {
        case kExportGpx: return "gpx";
        case kExportGeoJson: return "geojson";
        case kExportCsv: return "csv";
    }
    return "bin";
}

// Reads nothing yet, so a store failure first shows in ReadExport. The caller owns the cursor and
// ends it with CloseExport.
ExportCursor* OpenExport(Store* store, const std::string& login, int64_t fromMs, int64_t toMs,
                         ExportFormat format) {
    ExportCursor* cursor = new ExportCursor;
    cursor->store = store;
    cursor->login = login;
    cursor->fromMs = fromMs;
    cursor->toMs = toMs;
    cursor->format = format;
    return cursor;
}

long ReadExport(ExportCursor* cursor, char* buffer, size_t capacity, std::string* error) {
    if (cursor->failed) {
        if (error) *error = cursor->error;
        return -1;
    }
    while (cursor->handedOut == cursor->made && cursor->state != kDone) {
        cursor->made = 0;
        cursor->handedOut = 0;
        if (!Produce(cursor)) {
            if (error) *error = cursor->error;
            return -1;
        }
    }
    size_t length = cursor->made - cursor->handedOut;
    if (length > capacity) length = capacity;
    // A caller's capacity is far below LONG_MAX; the cast cannot overflow.
    std::memcpy(buffer, cursor->text.data() + cursor->handedOut, length);
    cursor->handedOut += length;
    return static_cast<long>(length);
}

void CloseExport(ExportCursor* cursor) {
    CloseSpool(cursor);
    delete cursor;
}

int WriteExport(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, ExportFormat format,
                ExportSink sink, void* context, std::string* error) {
    // Each piece goes to the sink as made (a page's text), not copied
    // through a buffer first.
    ExportCursor* cursor = OpenExport(store, login, fromMs, toMs, format);
    int ok = 1;
    while (cursor->state != kDone) {
        cursor->made = 0;
        if (!Produce(cursor)) {
            if (error) *error = cursor->error;
            ok = 0;
            break;
        }
        if (cursor->made > 0 && !sink(context, cursor->text.data(), cursor->made)) {
            if (error) *error = "the export's reader stopped";
            ok = 0;
            break;
        }
    }
    CloseExport(cursor);
    return ok;
}
