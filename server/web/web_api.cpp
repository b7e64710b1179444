// The JSON API behind the page: the latest position of each device, the
// positions of a range and the exports, both streamed page by page so a
// long range is never held in memory.
#include <cstring>
#include <limits>

#include "server/export/export.h"
#include "server/web/web_internal.h"
#include "text/iso_time.h"

// Answers the logged-in read requests. Each handler receives a session that WithSession in
// web_server.cpp has already found, and an account that is not an administrator sees its own login
// only. Range requests pass through ReadRange, which settles login, times and length before a
// stream is opened. The first block is then read while an error status can still be sent. After
// that libmicrohttpd owns the stream object: it calls the read callback until that reports an end,
// then the free callback. Streams belong to one reply each and share nothing but the store.
static const int64_t kDayMs = 24LL * 60 * 60 * 1000;
// The longest range one request may ask for: a month of positions as JSON,
// a year as an export file.
static const int64_t kMaxPositionsRangeMs = 31 * kDayMs;
// The limit is inclusive, so a leap year given by its first and last day, which spans exactly 366
// days once the end day is counted whole, is accepted.
static const int64_t kMaxExportRangeMs = 366 * kDayMs;
// Also the sign of a last page: ReadPositionStream asks for another page only after one with
// exactly this many rows.
static const size_t kPageRows = 500;
static const size_t kStreamBlock = 32 * 1024;

// An empty login asks the store for every account's newest position, so the choice of argument is
// the whole access check here. No positions at all gives an empty array, not an error.
MHD_Result HandleDevices(WebRequest* request, const WebSession& session) {
    std::vector<Position> latest;
    if (!LatestPositions(request->web->store, session.admin ? "" : session.login, &latest, nullptr)) {
        return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    std::string body = "{\"devices\":[";
    for (size_t i = 0; i < latest.size(); ++i) {
        if (i) body += ',';
        body += PositionJson(latest[i]);
    }
    body += "]}";
    return ReplyJson(request, MHD_HTTP_OK, body);
}

struct RangeQuery {
    std::string login;
    int64_t fromMs = 0;
    int64_t toMs = 0;
};

// Reads login, from and to; on a fault it answers the request itself
// (`reply`) and returns 0. A login the account may not see is answered as
// one that does not exist, so the answer does not tell which.
static int ReadRange(WebRequest* request, const WebSession& session, int64_t maxMs, RangeQuery* range,
                     MHD_Result* reply) {
    int hasLogin = 0, hasFrom = 0, hasTo = 0;
    range->login = QueryValue(request, "login", &hasLogin);
    std::string from = QueryValue(request, "from", &hasFrom);
    std::string to = QueryValue(request, "to", &hasTo);
    // Only a login that is absent falls back to the session's own. One that is present but empty
    // stays empty and must still pass the access check and the account lookup below.
    if (!hasLogin) range->login = session.login;
    if (!hasFrom || !hasTo) {
        *reply = ReplyError(request, MHD_HTTP_BAD_REQUEST, "from and to are required, as ISO 8601 times");
        return 0;
    }
    int toDateOnly = 0;
    if (!ParseIsoTime(from, &range->fromMs)) {
        *reply = ReplyError(request, MHD_HTTP_BAD_REQUEST, "from is not an ISO 8601 time: " + from);
        return 0;
    }
    if (!ParseIsoTime(to, &range->toMs, &toDateOnly)) {
        *reply = ReplyError(request, MHD_HTTP_BAD_REQUEST, "to is not an ISO 8601 time: " + to);
        return 0;
    }
    // A date alone as the end means the whole of that day.
    if (toDateOnly) range->toMs += kDayMs;
    // Checked before the length, so the difference below is not negative. Equal times are allowed
    // and select nothing, because the end is exclusive.
    if (range->fromMs > range->toMs) {
        *reply = ReplyError(request, MHD_HTTP_BAD_REQUEST, "from is after to");
        return 0;
    }
    // From the first to the 31st of a month, both as dates: the end has moved to the next
    // midnight, the difference is exactly 31 days, and the request passes.
    if (range->toMs - range->fromMs > maxMs) {
        *reply = ReplyError(request, MHD_HTTP_BAD_REQUEST,
                            "the range is longer than " + std::to_string(maxMs / kDayMs) + " days");
        return 0;
    }
    if (!session.admin && range->login != session.login) {
        *reply = ReplyError(request, MHD_HTTP_NOT_FOUND, "no such device");
        return 0;
    }
    Account account;
    int found = 0;
    // Reached with the caller's own login or by an administrator. Without it a mistyped login
    // would look like a device that has no positions.
    if (!GetAccount(request->web->store, range->login, &account, &found, nullptr)) {
        *reply = ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
        return 0;
    }
    if (!found) {
        *reply = ReplyError(request, MHD_HTTP_NOT_FOUND, "no such device");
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
    // Counts rows across pages, so the comma is left out before the first row of the document
    // only, not before the first of each page.
    int rows = 0;
    int finished = 0;
    PendingText pending;
};

// Continues after the last row of the current page, or from the smallest possible key when there
// is none yet. The old page must stay in place until the key is taken from it, and it is replaced
// only when the read succeeds. Call it at the start or after a full page: after an empty one it
// would begin the range again.
static int ReadPage(PositionStream* stream) {
    int64_t afterMs = std::numeric_limits<int64_t>::min();
    int64_t afterId = std::numeric_limits<int64_t>::min();
    if (!stream->page.empty()) {
        afterMs = stream->page.back().receivedMs;
        afterId = stream->page.back().id;
    }
    std::vector<Position> page;
    if (!ReadPositions(stream->store, stream->range.login, stream->range.fromMs, stream->range.toMs, afterMs,
                       afterId, kPageRows, &page, nullptr)) {
        return 0;
    }
    stream->page.swap(page);
    stream->next = 0;
    return 1;
}

// Adds rows until the buffer can be filled or the document is closed, fetching pages as they run
// out. With 1200 rows the pages hold 500, 500 and 200, and the short one ends the loop; with 1000
// a third, empty page does. A store failure here comes after the status was sent, so it can only
// break off the reply.
static ssize_t ReadPositionStream(void* context, uint64_t /*position*/, char* buffer, size_t capacity) {
    PositionStream* stream = static_cast<PositionStream*>(context);
    while (stream->pending.text.size() - stream->pending.offset < capacity && !stream->finished) {
        if (stream->next < stream->page.size()) {
            if (stream->rows++) stream->pending.text += ',';
            stream->pending.text += PositionJson(stream->page[stream->next++]);
        } else if (stream->page.size() == kPageRows) {
            if (!ReadPage(stream)) return MHD_CONTENT_READER_END_WITH_ERROR;
        } else {
            stream->pending.text += "]}\n";
            stream->finished = 1;
        }
    }
    size_t length = TakePendingText(&stream->pending, buffer, capacity);
    // Zero bytes would mean "nothing yet, ask again" to libmicrohttpd, so the end has to be named
    // explicitly.
    if (length == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(length);
}

static void FreePositionStream(void* context) { delete static_cast<PositionStream*>(context); }

MHD_Result HandlePositions(WebRequest* request, const WebSession& session) {
    PositionStream* stream = new PositionStream;
    MHD_Result reply = MHD_NO;
    if (!ReadRange(request, session, kMaxPositionsRangeMs, &stream->range, &reply)) {
        delete stream;
        return reply;
    }
    stream->store = request->web->store;
    // The first page is read before the reply starts, so a failing store
    // is still told as a status.
    if (!ReadPage(stream)) {
        delete stream;
        return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    // The times are the resolved ones: an end given as a date appears as the following midnight.
    // The array is left open here and closed by ReadPositionStream.
    stream->pending.text = "{\"login\":" + JsonText(stream->range.login) + ",\"from\":" +
                      JsonText(FormatIsoTime(stream->range.fromMs)) + ",\"to\":" +
                      JsonText(FormatIsoTime(stream->range.toMs)) + ",\"positions\":[";
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadPositionStream,
                                                               stream, &FreePositionStream);
    // Without a response nobody will call FreePositionStream, so the stream is still ours to
    // delete.
    if (!response) {
        delete stream;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", "application/json; charset=utf-8");
    return QueueResponse(request, MHD_HTTP_OK, response);
}

// ---- Exports ----

struct ExportStream {
    ExportCursor* cursor = nullptr;
    PendingText first;  // read before the reply started
};

static ssize_t ReadExportStream(void* context, uint64_t /*position*/, char* buffer, size_t capacity) {
    ExportStream* stream = static_cast<ExportStream*>(context);
    // The cursor has already moved past this block, so it must go out completely before ReadExport
    // is called again. TakePendingText empties the text with its last byte, which switches later
    // calls to the cursor.
    if (!stream->first.text.empty()) return static_cast<ssize_t>(TakePendingText(&stream->first, buffer, capacity));
    long length = ReadExport(stream->cursor, buffer, capacity, nullptr);
    if (length < 0) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (length == 0) return MHD_CONTENT_READER_END_OF_STREAM;
    return length;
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

MHD_Result HandleExport(WebRequest* request, const WebSession& session) {
    int hasFormat = 0;
    std::string formatText = QueryValue(request, "format", &hasFormat);
    ExportFormat format;
    if (!ParseExportFormat(formatText, &format)) {
        return ReplyError(request, MHD_HTTP_BAD_REQUEST, "format must be gpx, geojson or csv");
    }
    RangeQuery range;
    MHD_Result reply = MHD_NO;
    if (!ReadRange(request, session, kMaxExportRangeMs, &range, &reply)) return reply;
    ExportCursor* cursor = OpenExport(request->web->store, range.login, range.fromMs, range.toMs, format);
    if (!cursor) return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    ExportStream* stream = new ExportStream;
    // From here the stream owns the cursor, and the failure paths below release both through
    // FreeExportStream.
    stream->cursor = cursor;
    stream->first.text.resize(kStreamBlock);
    // Reading the first block now lets a store failure be answered with 503 instead of a file that
    // breaks off.
    long length = ReadExport(cursor, &stream->first.text[0], stream->first.text.size(), nullptr);
    if (length < 0) {
        FreeExportStream(stream);
        return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    stream->first.text.resize(static_cast<size_t>(length));
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &ReadExportStream,
                                                               stream, &FreeExportStream);
    if (!response) {
        FreeExportStream(stream);
        return MHD_NO;
    }
    std::string extension = ExportExtension(format);
    // Accepts an extension with or without its dot, since the name below adds one.
    if (!extension.empty() && extension[0] == '.') extension.erase(0, 1);
    // The first ten characters of an ISO time are its date, so the name holds the login and the
    // first day of the range.
    std::string name = FileNamePart(range.login) + "-" + FormatIsoTime(range.fromMs).substr(0, 10) + "." + extension;
    std::string disposition = "attachment; filename=\"" + name + "\"";
    MHD_add_response_header(response, "Content-Type", ExportContentType(format));
    MHD_add_response_header(response, "Content-Disposition", disposition.c_str());
    return QueueResponse(request, MHD_HTTP_OK, response);
}
