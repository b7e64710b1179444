// The exports, written from a cursor that reads the store one page at a
// time: a range of any length costs one page of positions and one page of
// text in memory.
#include "server/export/export.h"

#include <cstdint>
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

enum CursorState {
    kHeader,
    kBody,        // GPX and CSV: one pass over the range
    kLinePass,    // GeoJSON: the LineString's coordinates
    kPointsPass,  // GeoJSON: then one Point feature per position
    kFooter,
    kDone,
};

}  // namespace

struct ExportCursor {
    Store* store = nullptr;
    std::string login;
    int64_t fromMs = 0;
    int64_t toMs = 0;
    ExportFormat format = kExportCsv;
    CursorState state = kHeader;
    int failed = 0;
    std::string error;

    // The key after which the next page starts.
    int64_t afterMs = std::numeric_limits<int64_t>::min();
    int64_t afterId = std::numeric_limits<int64_t>::min();
    std::vector<Position> page;

    // Text made but not yet handed out.
    std::string pending;
    size_t pendingAt = 0;

    // GeoJSON: the first position waits until a second one makes a line
    // (a LineString needs two); the second pass ends where the first did,
    // so both describe the same positions even while reports arrive.
    int linePositions = 0;
    std::string firstCoordinates;
    int64_t lastMs = 0;
    int64_t lastId = 0;
    int features = 0;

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

const int64_t kMsPerDay = 86400000;
const size_t kDatePart = 11;  // "2026-12-24T"

char* PutTwoDigits(char* at, int64_t value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
    return at + 2;
}

// As WriteIsoTime, with the date taken from the cursor when the day is the
// last one's.
void AppendTime(ExportCursor* cursor, std::string* out, int64_t ms) {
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
    if (cursor->dayLength != kIsoTimeLength) return;  // outside the years ISO text has
    char text[kIsoTimeLength];
    std::memcpy(text, cursor->dayText, kDatePart);
    char* at = PutTwoDigits(text + kDatePart, rest / 3600000);
    *at++ = ':';
    at = PutTwoDigits(at, rest / 60000 % 60);
    *at++ = ':';
    at = PutTwoDigits(at, rest / 1000 % 60);
    *at++ = '.';
    *at++ = static_cast<char>('0' + rest % 1000 / 100);
    at = PutTwoDigits(at, rest % 100);
    *at = 'Z';
    out->append(text, kIsoTimeLength);
}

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

void AppendCoordinates(std::string* out, const Position& position) {
    out->push_back('[');
    AppendNumber(out, position.longitude);  // GeoJSON puts longitude first
    out->push_back(',');
    AppendNumber(out, position.latitude);
    out->push_back(']');
}

void AppendHeader(ExportCursor* cursor) {
    std::string* out = &cursor->pending;
    switch (cursor->format) {
        case kExportGpx:
            out->append("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<gpx version=\"1.1\" creator=\"vestrel-server\""
                        " xmlns=\"http://www.topografix.com/GPX/1/1\""
                        " xmlns:vestrel=\"");
            out->append(kGpxExtensionNamespace);
            out->append("\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                        " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1"
                        " http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
                        "<trk><name>");
            AppendXmlText(out, cursor->login);
            out->append("</name><trkseg>\n");
            break;
        case kExportGeoJson:
            out->append("{\"type\":\"FeatureCollection\",\"features\":[");
            break;
        case kExportCsv:
            out->append("time,login,latitude,longitude,speed_knots,address\r\n");
            break;
    }
}

void AppendFooter(ExportCursor* cursor) {
    switch (cursor->format) {
        case kExportGpx: cursor->pending.append("</trkseg></trk>\n</gpx>\n"); break;
        case kExportGeoJson: cursor->pending.append("]}\n"); break;
        case kExportCsv: break;
    }
}

void AppendGpxPoint(ExportCursor* cursor, const Position& position) {
    std::string* out = &cursor->pending;
    out->append("<trkpt lat=\"");
    AppendNumber(out, position.latitude);
    out->append("\" lon=\"");
    AppendNumber(out, position.longitude);
    out->append("\"><time>");
    AppendTime(cursor, out, position.receivedMs);
    out->append("</time><extensions><vestrel:speed_knots>");
    AppendNumber(out, position.speed);
    out->append("</vestrel:speed_knots></extensions></trkpt>\n");
}

void AppendCsvRow(ExportCursor* cursor, const Position& position) {
    std::string* out = &cursor->pending;
    AppendTime(cursor, out, position.receivedMs);
    out->push_back(',');
    AppendCsvField(out, position.login);
    out->push_back(',');
    AppendNumber(out, position.latitude);
    out->push_back(',');
    AppendNumber(out, position.longitude);
    out->push_back(',');
    AppendNumber(out, position.speed);
    out->push_back(',');
    AppendCsvField(out, position.address);
    out->append("\r\n");
}

void AppendLinePoint(ExportCursor* cursor, const Position& position) {
    std::string* out = &cursor->pending;
    ++cursor->linePositions;
    if (cursor->linePositions == 1) {
        cursor->firstCoordinates.clear();
        AppendCoordinates(&cursor->firstCoordinates, position);
        return;
    }
    if (cursor->linePositions == 2) {
        out->append("\n{\"type\":\"Feature\",\"properties\":{\"login\":");
        AppendJsonString(out, cursor->login);
        out->append("},\"geometry\":{\"type\":\"LineString\",\"coordinates\":[");
        out->append(cursor->firstCoordinates);
        ++cursor->features;
    }
    out->push_back(',');
    AppendCoordinates(out, position);
}

void AppendPointFeature(ExportCursor* cursor, const Position& position) {
    std::string* out = &cursor->pending;
    if (cursor->features++ > 0) out->push_back(',');
    out->append("\n{\"type\":\"Feature\",\"properties\":{\"login\":");
    AppendJsonString(out, position.login);
    out->append(",\"time\":\"");
    AppendTime(cursor, out, position.receivedMs);
    out->append("\",\"speed\":");
    AppendNumber(out, position.speed);
    out->append("},\"geometry\":{\"type\":\"Point\",\"coordinates\":");
    AppendCoordinates(out, position);
    out->append("}}");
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

int AfterKey(const Position& position, int64_t ms, int64_t id) {
    return position.receivedMs > ms || (position.receivedMs == ms && position.id > id);
}

// Makes the next piece of text; 0 when the store failed.
int Produce(ExportCursor* cursor) {
    int last = 0;
    switch (cursor->state) {
        case kHeader:
            AppendHeader(cursor);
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
            if (!cursor->page.empty()) {
                cursor->lastMs = cursor->page.back().receivedMs;
                cursor->lastId = cursor->page.back().id;
            }
            if (last) {
                if (cursor->linePositions >= 2) cursor->pending.append("]}}");
                cursor->afterMs = std::numeric_limits<int64_t>::min();
                cursor->afterId = std::numeric_limits<int64_t>::min();
                cursor->state = cursor->linePositions > 0 ? kPointsPass : kFooter;
            }
            return 1;
        case kPointsPass:
            if (!ReadPage(cursor, &last)) return 0;
            for (const Position& position : cursor->page) {
                if (AfterKey(position, cursor->lastMs, cursor->lastId)) {
                    last = 1;
                    break;
                }
                AppendPointFeature(cursor, position);
            }
            if (last) cursor->state = kFooter;
            return 1;
        case kFooter:
            AppendFooter(cursor);
            cursor->state = kDone;
            return 1;
        case kDone:
            return 1;
    }
    return 1;
}

}  // namespace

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
    while (cursor->pendingAt == cursor->pending.size() && cursor->state != kDone) {
        cursor->pending.clear();
        cursor->pendingAt = 0;
        if (!Produce(cursor)) {
            if (error) *error = cursor->error;
            return -1;
        }
    }
    size_t length = cursor->pending.size() - cursor->pendingAt;
    if (length > capacity) length = capacity;
    // A caller's capacity is far below LONG_MAX; the cast cannot overflow.
    std::memcpy(buffer, cursor->pending.data() + cursor->pendingAt, length);
    cursor->pendingAt += length;
    return static_cast<long>(length);
}

void CloseExport(ExportCursor* cursor) { delete cursor; }

int WriteExport(Store* store, const std::string& login, int64_t fromMs, int64_t toMs, ExportFormat format,
                ExportSink sink, void* context, std::string* error) {
    // Each piece goes to the sink as made (a page's text), not copied
    // through a buffer first.
    ExportCursor* cursor = OpenExport(store, login, fromMs, toMs, format);
    int ok = 1;
    while (cursor->state != kDone) {
        cursor->pending.clear();
        if (!Produce(cursor)) {
            if (error) *error = cursor->error;
            ok = 0;
            break;
        }
        if (!cursor->pending.empty() && !sink(context, cursor->pending.data(), cursor->pending.size())) {
            if (error) *error = "the export's reader stopped";
            ok = 0;
            break;
        }
    }
    CloseExport(cursor);
    return ok;
}
