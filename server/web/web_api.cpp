// The JSON API behind the page: the latest position of each device, the
// positions of a range and the exports, both streamed page by page so a
// long range is never held in memory.
#include <algorithm>
#include <cstring>
#include <limits>

#include "server/export/export.h"
#include "server/web/web_internal.h"
#include "text/iso_time.h"

static const int64_t kDayMs = 24LL * 60 * 60 * 1000;
// The longest range one request may ask for: a month of positions as JSON,
// a year as an export file.
static const int64_t kMaxPositionsRangeMs = 31 * kDayMs;
static const int64_t kMaxExportRangeMs = 366 * kDayMs;
static const size_t kPageRows = 500;
static const size_t kStreamBlock = 32 * 1024;
// The last millisecond ISO 8601 text can hold (9999-12-31T23:59:59.999Z):
// the whole of that last day as a range ends here, not in a year 10000
// that could not be written back.
static const int64_t kLatestMs = 253402300799999LL;

struct RangeQuery {
    std::string login;
    int64_t fromMs = 0;
    int64_t toMs = 0;
};

// Reads login, from and to; on a fault it answers the request itself and
// returns 0. A login the account may not see is answered as
// one that does not exist, so the answer does not tell which.
static int ReadRange(WebRequest* request, const WebSession& session, int64_t maxMs, RangeQuery* range) {
    int hasLogin = 0, hasFrom = 0, hasTo = 0;
    range->login = QueryValue(request, "login", &hasLogin);
    std::string from = QueryValue(request, "from", &hasFrom);
    std::string to = QueryValue(request, "to", &hasTo);
    if (!hasLogin) range->login = session.login;
    if (!hasFrom || !hasTo) {
        ReplyError(request, 400, "from and to are required, as ISO 8601 times");
        return 0;
    }
    int toDateOnly = 0;
    if (!ParseIsoTime(from, &range->fromMs)) {
        ReplyError(request, 400, "from is not an ISO 8601 time: " + from);
        return 0;
    }
    if (!ParseIsoTime(to, &range->toMs, &toDateOnly)) {
        ReplyError(request, 400, "to is not an ISO 8601 time: " + to);
        return 0;
    }
    // A date alone as the end means the whole of that day.
    if (toDateOnly) range->toMs = std::min(range->toMs + kDayMs, kLatestMs);
    if (range->fromMs > range->toMs) {
        ReplyError(request, 400, "from is after to");
        return 0;
    }
    if (range->toMs - range->fromMs > maxMs) {
        ReplyError(request, 400,
                            "the range is longer than " + std::to_string(maxMs / kDayMs) + " days");
        return 0;
    }
    if (!session.admin && range->login != session.login) {
        ReplyError(request, 404, "no such device");
        return 0;
    }
    Account account;
    int found = 0;
    if (!GetAccount(request->web->store, range->login, &account, &found, nullptr)) {
        ReplyError(request, 503, "the store is unavailable");
        return 0;
    }
    if (!found) {
        ReplyError(request, 404, "no such device");
        return 0;
    }
    return 1;
}

// ---- Positions of a range, as one JSON document written row by row ----

struct PositionStream {
    Store* store = nullptr;
    RangeQuery range;
    std::vector<Position> page;
    size_t next = 0;
    int rows = 0;
    std::string start;  // the document's opening, made before the reply started
};

static int ReadPage(PositionStream* stream) {
    PositionQuery query;
    query.login = stream->range.login;
    query.fromMs = stream->range.fromMs;
    query.toMs = stream->range.toMs;
    query.limit = kPageRows;
    if (!stream->page.empty()) {
        query.afterMs = stream->page.back().receivedMs;
        query.afterId = stream->page.back().id;
    }
    std::vector<Position> page;
    if (!ReadPositions(stream->store, query, &page, nullptr)) {
        return 0;
    }
    stream->page.swap(page);
    stream->next = 0;
    return 1;
}

static int ProducePositions(void* context, std::string* out) {
    PositionStream* stream = static_cast<PositionStream*>(context);
    out->swap(stream->start);
    while (out->size() < kStreamBlock) {
        if (stream->next < stream->page.size()) {
            if (stream->rows++) *out += ',';
            *out += PositionJson(stream->page[stream->next++]);
        } else if (stream->page.size() == kPageRows) {
            if (!ReadPage(stream)) return -1;
        } else {
            *out += "]}\n";
            return 0;
        }
    }
    return 1;
}

static void FreePositionStream(void* context) { delete static_cast<PositionStream*>(context); }

void HandlePositions(WebRequest* request, const WebSession& session) {
    PositionStream* stream = new PositionStream;
    if (!ReadRange(request, session, kMaxPositionsRangeMs, &stream->range)) {
        delete stream;
        return;
    }
    stream->store = request->web->store;
    // The first page is read before the reply starts, so a failing store
    // is still told as a status.
    if (!ReadPage(stream)) {
        delete stream;
        return ReplyError(request, 503, "the store is unavailable");
    }
    stream->start = "{\"login\":" + JsonText(stream->range.login) + ",\"from\":" +
                    JsonText(FormatIsoTime(stream->range.fromMs)) + ",\"to\":" +
                    JsonText(FormatIsoTime(stream->range.toMs)) + ",\"positions\":[";
    Reply(request, 200, "application/json; charset=utf-8", "");
    request->reply.stream = stream;
    request->reply.produce = ProducePositions;
    request->reply.release = FreePositionStream;
}

// ---- Exports ----

struct ExportStream {
    ExportCursor* cursor = nullptr;
    std::string first;  // read before the reply started
};

static int ProduceExport(void* context, std::string* out) {
    ExportStream* stream = static_cast<ExportStream*>(context);
    if (!stream->first.empty()) {
        out->swap(stream->first);
        return 1;
    }
    out->resize(kStreamBlock);
    long length = ReadExport(stream->cursor, &(*out)[0], out->size(), nullptr);
    out->resize(length > 0 ? static_cast<size_t>(length) : 0);
    if (length < 0) return -1;
    return length == 0 ? 0 : 1;
}

static void FreeExportStream(void* context) {
    ExportStream* stream = static_cast<ExportStream*>(context);
    CloseExport(stream->cursor);
    delete stream;
}

// A file name from a login: letters, digits, '-' and '_' only, so no
// header or path can be made of it.
static std::string FileNamePart(const std::string& text) {
    std::string name;
    for (char c : text) {
        name += isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    }
    return name.empty() ? "device" : name;
}

void HandleExport(WebRequest* request, const WebSession& session) {
    int hasFormat = 0;
    std::string formatText = QueryValue(request, "format", &hasFormat);
    ExportFormat format;
    if (!ParseExportFormat(formatText, &format)) {
        return ReplyError(request, 400, "format must be gpx, geojson or csv");
    }
    RangeQuery range;
    if (!ReadRange(request, session, kMaxExportRangeMs, &range)) return;
    ExportCursor* cursor = OpenExport(request->web->store, range.login, range.fromMs, range.toMs, format);
    if (!cursor) return ReplyError(request, 503, "the store is unavailable");
    ExportStream* stream = new ExportStream;
    stream->cursor = cursor;
    stream->first.resize(kStreamBlock);
    long length = ReadExport(cursor, &stream->first[0], stream->first.size(), nullptr);
    if (length < 0) {
        FreeExportStream(stream);
        return ReplyError(request, 503, "the store is unavailable");
    }
    stream->first.resize(static_cast<size_t>(length));
    std::string extension = ExportExtension(format);
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    std::string name = FileNamePart(range.login) + "-" + FormatIsoTime(range.fromMs).substr(0, 10) + "." + extension;
    Reply(request, 200, ExportContentType(format), "",
          {{"Content-Disposition", "attachment; filename=\"" + name + "\""}});
    request->reply.stream = stream;
    request->reply.produce = ProduceExport;
    request->reply.release = FreeExportStream;
}
