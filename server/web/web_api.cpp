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
// The longest range an export file may ask for: a year (JSON: a month).
static const int64_t kMaxExportRangeMs = 366 * kDayMs;
static const size_t kPageRows = 500;
// Positions in one reply of /api/positions, and in a thinned one; a longer
// range is fetched in several (about 1.4 MB each).
static const int64_t kMaxReplyPositions = 10000;
// Rows read at a time while counting a range to thin it.
static const size_t kCountPageRows = 2000;
static const size_t kStreamBlock = 32 * 1024;
// The last millisecond ISO 8601 text can hold (9999-12-31T23:59:59.999Z):
// the whole of that last day as a range ends here, not in a year 10000
// that could not be written back.
static const int64_t kLatestMs = 253402300799999LL;

int QueryCount(WebRequest* request, const char* name, int64_t fallback, int64_t least, int64_t most, int64_t* value) {
    int present = 0;
    const std::string text = QueryValue(request, name, &present);
    *value = fallback;
    if (!present) return 1;
    int64_t number = 0;
    int ok = !text.empty() && text.size() <= 12;
    for (size_t i = 0; ok && i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            ok = 0;
        else
            number = number * 10 + (text[i] - '0');
    }
    if (!ok || number < least || number > most) {
        ReplyError(request, 400,
                   std::string(name) + " must be a whole number from " + std::to_string(least) + " to " +
                       std::to_string(most));
        return 0;
    }
    *value = number;
    return 1;
}

int ReadRange(WebRequest* request, const WebSession& session, int64_t maxMs, RangeQuery* range) {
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
// A reply holds at most `limit` positions and names where the next one
// starts (the last row's key, as the store pages); or, thinned, at most
// `maxPoints` spread evenly over the whole range, found in two passes (a
// count, then the chosen rows). Either way no more than a page of rows is
// held at once.

struct PositionStream {
    Store* store = nullptr;
    RangeQuery range;
    std::vector<Position> page;
    size_t next = 0;
    int64_t afterMs = INT64_MIN;  // the key the next page starts after
    int64_t afterId = INT64_MIN;
    int64_t limit = kMaxReplyPositions;
    int64_t rows = 0;  // written so far
    // Thinning: the range's rows, counted before the reply started; the
    // index of the row being looked at and how many were kept.
    int64_t maxPoints = 0;
    int64_t total = 0;
    int64_t index = 0;
    Position last;      // the key of the last row written
    std::string start;  // the document's opening, made before the reply started
};

// The cursor is the key of the last row given, "MS.ID": opaque to the page,
// and no more than the store's own seek needs.
static std::string FormatCursor(const Position& last) {
    return std::to_string(last.receivedMs) + "." + std::to_string(last.id);
}

static int ParseCursor(const std::string& text, int64_t* ms, int64_t* id) {
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == text.size() || dot > 16 || text.size() - dot > 20) return 0;
    int64_t parts[2] = {0, 0};
    for (size_t i = 0, part = 0; i < text.size(); ++i) {
        if (i == dot) {
            part = 1;
            continue;
        }
        if (text[i] < '0' || text[i] > '9') return 0;
        if (parts[part] > (INT64_MAX - 9) / 10) return 0;
        parts[part] = parts[part] * 10 + (text[i] - '0');
    }
    *ms = parts[0];
    *id = parts[1];
    return 1;
}

static int ReadPage(PositionStream* stream, size_t rows) {
    PositionQuery query;
    query.login = stream->range.login;
    query.fromMs = stream->range.fromMs;
    query.toMs = stream->range.toMs;
    query.limit = rows;
    query.afterMs = stream->afterMs;
    query.afterId = stream->afterId;
    std::vector<Position> page;
    if (!ReadPositions(stream->store, query, &page, nullptr)) return 0;
    if (!page.empty()) {
        stream->afterMs = page.back().receivedMs;
        stream->afterId = page.back().id;
    }
    stream->page.swap(page);
    stream->next = 0;
    return 1;
}

// Counts the range's rows page by page, then rewinds to its start.
static int CountRange(PositionStream* stream) {
    stream->total = 0;
    do {
        if (!ReadPage(stream, kCountPageRows)) return 0;
        stream->total += static_cast<int64_t>(stream->page.size());
    } while (stream->page.size() == kCountPageRows);
    stream->afterMs = INT64_MIN;
    stream->afterId = INT64_MIN;
    return 1;
}

// Thinned to `maxPoints` of `total` rows: the k-th kept is the row nearest
// k * (total - 1) / (maxPoints - 1), so the first and the last are kept and
// the rest evenly between.
static int KeepRow(const PositionStream* stream) {
    if (!stream->maxPoints || stream->total <= stream->maxPoints) return 1;
    const int64_t k = stream->rows;
    const int64_t span = stream->maxPoints - 1;
    return stream->index == (k * (stream->total - 1) + span / 2) / span;
}

static int Thinned(const PositionStream* stream) { return stream->maxPoints && stream->total > stream->maxPoints; }

// The end of the document: where the next reply starts, if one is needed.
static int FinishPositions(PositionStream* stream, const Position* last, std::string* out) {
    int more = 0;
    if (last && !stream->maxPoints) {
        if (stream->next < stream->page.size()) {
            more = 1;
        } else if (stream->page.size() == kPageRows) {
            if (!ReadPage(stream, 1)) return -1;
            more = !stream->page.empty();
        }
    }
    *out += "],\"next\":" + (more ? "\"" + FormatCursor(*last) + "\"" : std::string("null")) + "}\n";
    return 0;
}

static int ProducePositions(void* context, std::string* out) {
    PositionStream* stream = static_cast<PositionStream*>(context);
    out->swap(stream->start);
    while (out->size() < kStreamBlock) {
        const int full = stream->maxPoints ? stream->rows == stream->maxPoints : stream->rows == stream->limit;
        if (!full && stream->next < stream->page.size()) {
            const Position& position = stream->page[stream->next++];
            const int keep = KeepRow(stream);
            ++stream->index;
            if (!keep) continue;
            if (stream->rows++) *out += ',';
            *out += PositionJson(position);
            stream->last.receivedMs = position.receivedMs;
            stream->last.id = position.id;
        } else if (!full && stream->page.size() == kPageRows) {
            if (!ReadPage(stream, kPageRows)) return -1;
        } else {
            return FinishPositions(stream, stream->rows ? &stream->last : nullptr, out);
        }
    }
    return 1;
}

static void FreePositionStream(void* context) { delete static_cast<PositionStream*>(context); }

void HandlePositions(WebRequest* request, const WebSession& session) {
    PositionStream* stream = new PositionStream;
    int hasAfter = 0;
    const std::string after = QueryValue(request, "after", &hasAfter);
    if (!ReadRange(request, session, kMaxJsonRangeMs, &stream->range) ||
        !QueryCount(request, "limit", kMaxReplyPositions, 1, kMaxReplyPositions, &stream->limit) ||
        !QueryCount(request, "maxPoints", 0, 2, kMaxReplyPositions, &stream->maxPoints)) {
        delete stream;
        return;
    }
    if (hasAfter && !ParseCursor(after, &stream->afterMs, &stream->afterId)) {
        delete stream;
        return ReplyError(request, 400, "after is not a cursor this server gave");
    }
    stream->store = request->web->store;
    if (stream->maxPoints) {
        // One reply for the whole range: a cursor has no meaning here.
        stream->afterMs = INT64_MIN;
        stream->afterId = INT64_MIN;
    }
    // The first page is read before the reply starts, so a failing store
    // is still told as a status.
    if ((stream->maxPoints && !CountRange(stream)) || !ReadPage(stream, kPageRows)) {
        delete stream;
        return ReplyError(request, 503, "the store is unavailable");
    }
    stream->start =
        "{\"login\":" + JsonText(stream->range.login) + ",\"from\":" + JsonText(FormatIsoTime(stream->range.fromMs)) +
        ",\"to\":" + JsonText(FormatIsoTime(stream->range.toMs)) + ",\"limit\":" + std::to_string(stream->limit) +
        ",\"thinned\":" + (Thinned(stream) ? "true" : "false") +
        (stream->maxPoints ? ",\"total\":" + std::to_string(stream->total) : std::string()) + ",\"positions\":[";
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
        // One byte gives one character, so "van 7" becomes "van_7", and different logins may share
        // a name. The cast is needed because isalnum is undefined for negative values.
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
