#include "server/store/postgres/postgres_connection.h"

#include <libpq-events.h>
#include <poll.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace {

// libpq's messages end with a newline and may span lines; the store's
// errors are one line.
std::string OneLine(const char* text) {
    std::string line = text ? text : "";
    for (char& c : line) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void IgnoreNotice(void*, const char*) {}

// Well-formed UTF-8 as PostgreSQL accepts it: no overlong forms, no
// surrogates, nothing above U+10FFFF, and no NUL.
int IsStorableText(const std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        unsigned char c = *p++;
        if (c == 0) return 0;
        if (c < 0x80) continue;
        int more;
        unsigned char lower = 0x80, upper = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) lower = 0xA0;
            if (c == 0xED) upper = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) lower = 0x90;
            if (c == 0xF4) upper = 0x8F;
        } else {
            return 0;
        }
        for (int i = 0; i < more; ++i, ++p) {
            if (p == end || *p < lower || *p > upper) return 0;
            lower = 0x80;
            upper = 0xBF;
        }
    }
    return 1;
}

// The result when its status is `expected`, or null with `error` set (the
// result freed).
PGresult* Expected(PGconn* conn, PGresult* result, ExecStatusType expected, std::string* error) {
    if (!result) {
        PostgresSetError(error, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
        return nullptr;
    }
    if (PQresultStatus(result) != expected) {
        std::string message = OneLine(PQresultErrorMessage(result));
        if (message.empty()) message = OneLine(PQerrorMessage(conn));
        if (message.empty()) message = PQresStatus(PQresultStatus(result));
        PostgresSetError(error, "PostgreSQL: " + message);
        PQclear(result);
        return nullptr;
    }
    return result;
}

// The statements prepared on one connection, by their text; libpq keeps it
// with the connection and the event below frees it with the connection.
struct PreparedSet {
    std::unordered_map<std::string, std::string> names;
    int64_t next = 0;
};
// Enough for every fixed statement of the hot paths; a connection that met
// more runs the rest unprepared rather than growing without end.
constexpr size_t kMaxPrepared = 64;

int PreparedEvents(PGEventId id, void* info, void*) {
    if (id == PGEVT_CONNDESTROY) {
        PGconn* conn = static_cast<PGEventConnDestroy*>(info)->conn;
        delete static_cast<PreparedSet*>(PQinstanceData(conn, PreparedEvents));
    } else if (id == PGEVT_CONNRESET) {
        // A reset connection is a new session: nothing is prepared there.
        PGconn* conn = static_cast<PGEventConnReset*>(info)->conn;
        if (auto* set = static_cast<PreparedSet*>(PQinstanceData(conn, PreparedEvents))) set->names.clear();
    }
    return 1;
}

// The name `sql` is (or is to be) prepared under on `conn`; `fresh` when it
// must be prepared first. 0 when the connection keeps no set or it is full.
int PreparedName(PGconn* conn, const char* sql, std::string* name, int* fresh) {
    auto* set = static_cast<PreparedSet*>(PQinstanceData(conn, PreparedEvents));
    if (!set) return 0;
    auto found = set->names.find(sql);
    if (found != set->names.end()) {
        *name = found->second;
        *fresh = 0;
        return 1;
    }
    if (set->names.size() >= kMaxPrepared) return 0;
    *name = "vestrel_" + std::to_string(++set->next);
    set->names.emplace(sql, *name);
    *fresh = 1;
    return 1;
}

// A Parse that failed (or was never answered) left nothing prepared.
void ForgetPrepared(PGconn* conn, const std::string& name) {
    auto* set = static_cast<PreparedSet*>(PQinstanceData(conn, PreparedEvents));
    if (!set) return;
    for (auto it = set->names.begin(); it != set->names.end(); ++it) {
        if (it->second == name) {
            set->names.erase(it);
            return;
        }
    }
}

std::vector<const char*> Values(const PostgresParams& params) {
    std::vector<const char*> values;
    values.reserve(params.values.size());
    for (const std::string& value : params.values) values.push_back(value.c_str());
    return values;
}

void FailBatch(PostgresBatch* batch, const std::string& why) {
    if (batch->failed) return;
    batch->failed = 1;
    batch->error = why;
}

}  // namespace

int PostgresPing(PGconn* conn, int timeoutMs, std::string* error) {
    if (!PQsendQuery(conn, "SELECT 1")) {
        PostgresSetError(error, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (PQisBusy(conn)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd fd = {PQsocket(conn), POLLIN, 0};
        if (left <= 0 || poll(&fd, 1, static_cast<int>(left)) == 0) {
            PostgresSetError(error, "PostgreSQL: no answer within " + std::to_string(timeoutMs) + " ms");
            return 0;
        }
        if (!PQconsumeInput(conn)) {
            PostgresSetError(error, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
            return 0;
        }
    }
    int answered = 0;
    while (PGresult* result = PQgetResult(conn)) {
        if (PQresultStatus(result) == PGRES_TUPLES_OK) {
            answered = 1;
        } else {
            PostgresSetError(error, "PostgreSQL: " + OneLine(PQresultErrorMessage(result)));
            answered = 0;
        }
        PQclear(result);
    }
    return answered;
}

void PostgresSetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

PGconn* PostgresConnect(const std::string& url, const char* role, std::string* error) {
    // The defaults come first so that the URL's own settings win; keepalives
    // let a TCP connection to a vanished server fail instead of waiting on.
    const char* keywords[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                              "keepalives_interval", "keepalives_count", "application_name",
                              "client_encoding",     "dbname",           nullptr};
    const char* values[] = {"10", "1", "30", "10", "3", role, "UTF8", url.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keywords, values, 1);
    if (!conn) {
        PostgresSetError(error, "PostgreSQL: out of memory");
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        PostgresSetError(error, "PostgreSQL: cannot connect: " + OneLine(PQerrorMessage(conn)));
        PQfinish(conn);
        return nullptr;
    }
    // Notices (a ROLLBACK outside a transaction, say) are no errors of ours;
    // libpq would print them on standard error.
    PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
    if (PQregisterEventProc(conn, PreparedEvents, "vestrel prepared statements", nullptr)) {
        PQsetInstanceData(conn, PreparedEvents, new PreparedSet);
    }
    // Doubles travel as text: have the server write the shortest exact
    // form whatever its configuration says.
    if (!PostgresCommand(conn, "SET extra_float_digits = 3", error)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

void PostgresArray::Add(const std::string* text) {
    if (literal.size() > 1) literal += ',';
    if (!text) {
        literal += "NULL";
        return;
    }
    literal += '"';
    for (char c : *text) {
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    literal += '"';
}

void PostgresArray::AddNumber(const std::string& text) {
    if (literal.size() > 1) literal += ',';
    literal += text;
}

void PostgresText(PostgresParams* params, const std::string& text) {
    if (!IsStorableText(text)) params->unstorable = 1;
    params->values.push_back(text);
}

void PostgresInteger(PostgresParams* params, int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    params->values.emplace_back(buffer, end);
}

void PostgresReal(PostgresParams* params, double value) { params->values.push_back(PostgresFormatReal(value)); }

PGresult* PostgresRun(PGconn* conn, const char* sql, const PostgresParams& params, ExecStatusType expected,
                      std::string* error) {
    if (params.unstorable) {
        PostgresRefuseUnstorable(error);
        return nullptr;
    }
    std::vector<const char*> values = Values(params);
    PGresult* result = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                    values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    return Expected(conn, result, expected, error);
}

PGresult* PostgresRunPrepared(PGconn* conn, const char* sql, const PostgresParams& params, ExecStatusType expected,
                              std::string* error) {
    std::string name;
    int fresh = 0;
    if (params.unstorable || !PreparedName(conn, sql, &name, &fresh)) {
        return PostgresRun(conn, sql, params, expected, error);
    }
    if (fresh) {
        PGresult* made = Expected(conn, PQprepare(conn, name.c_str(), sql, 0, nullptr), PGRES_COMMAND_OK, error);
        if (!made) {
            ForgetPrepared(conn, name);
            return nullptr;
        }
        PQclear(made);
    }
    std::vector<const char*> values = Values(params);
    PGresult* result = PQexecPrepared(conn, name.c_str(), static_cast<int>(values.size()),
                                      values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    return Expected(conn, result, expected, error);
}

void PostgresBatchAdd(PGconn* conn, PostgresBatch* batch, const char* sql, const PostgresParams& params,
                      ExecStatusType expected, int prepare) {
    const int index = batch->statements++;
    if (batch->failed) return;
    if (params.unstorable) {
        std::string why;
        PostgresRefuseUnstorable(&why);
        FailBatch(batch, why);
        return;
    }
    if (PQpipelineStatus(conn) == PQ_PIPELINE_OFF && !PQenterPipelineMode(conn)) {
        FailBatch(batch, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
        return;
    }
    std::vector<const char*> values = Values(params);
    const int count = static_cast<int>(values.size());
    const char* const* data = values.empty() ? nullptr : values.data();
    std::string name;
    int fresh = 0;
    int sent;
    // One without parameters (BEGIN, COMMIT) has next to nothing to parse
    // or plan: it goes as its text each time.
    if (!prepare || count == 0 || !PreparedName(conn, sql, &name, &fresh)) {
        sent = PQsendQueryParams(conn, sql, count, nullptr, data, nullptr, nullptr, 0);
    } else {
        if (fresh) {
            if (!PQsendPrepare(conn, name.c_str(), sql, 0, nullptr)) {
                ForgetPrepared(conn, name);
                FailBatch(batch, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
                return;
            }
            batch->sent.push_back({PGRES_COMMAND_OK, -1, name});
        }
        sent = PQsendQueryPrepared(conn, name.c_str(), count, data, nullptr, nullptr, 0);
    }
    if (!sent) {
        FailBatch(batch, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
        return;
    }
    batch->sent.push_back({expected, index, std::string()});
}

int PostgresBatchRun(PGconn* conn, PostgresBatch* batch, std::vector<PGresult*>* results, std::string* error) {
    results->assign(batch->statements, nullptr);
    if (!batch->sent.empty()) {
        // While it waits to write, libpq reads what the server answers, so a
        // batch larger than the socket holds both ways cannot stall.
        int answering = PQpipelineSync(conn);
        if (!answering) FailBatch(batch, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
        for (const PostgresBatch::Sent& sent : batch->sent) {
            // Each statement's result, then a null that ends it.
            PGresult* result = answering ? PQgetResult(conn) : nullptr;
            if (!result) {
                // The connection broke: nothing more will come.
                answering = 0;
                FailBatch(batch, "PostgreSQL: " + OneLine(PQerrorMessage(conn)));
                if (sent.statement < 0) ForgetPrepared(conn, sent.preparedName);
                continue;
            }
            if (PGresult* extra = PQgetResult(conn)) {
                PQclear(extra);
                answering = 0;
                FailBatch(batch, "PostgreSQL: more results than statements in a batch");
            }
            const int good = PQresultStatus(result) == sent.expected;
            if (!good) {
                std::string message = OneLine(PQresultErrorMessage(result));
                if (message.empty()) message = PQresStatus(PQresultStatus(result));
                FailBatch(batch, "PostgreSQL: " + message);
            }
            if (sent.statement < 0) {
                if (!good) ForgetPrepared(conn, sent.preparedName);
                PQclear(result);
            } else if (good) {
                (*results)[sent.statement] = result;
            } else {
                PQclear(result);
            }
        }
        // Every statement answered stands, COMMIT's too, even when the end
        // of the batch does not come (the backend was terminated just
        // after): the connection then stays in pipeline mode, and the pool
        // does not keep it.
        if (answering) {
            PGresult* sync = PQgetResult(conn);
            const int synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
            if (sync) PQclear(sync);
            if (synced) PQexitPipelineMode(conn);
        }
    } else if (PQpipelineStatus(conn) != PQ_PIPELINE_OFF) {
        PQexitPipelineMode(conn);
    }
    const int ok = !batch->failed;
    if (!ok) PostgresSetError(error, batch->error);
    batch->sent.clear();
    batch->statements = 0;
    batch->failed = 0;
    batch->error.clear();
    return ok;
}

void PostgresClearResults(std::vector<PGresult*>* results) {
    for (PGresult* result : *results) {
        if (result) PQclear(result);
    }
    results->clear();
}

PGresult* PostgresRunScript(PGconn* conn, const char* sql, ExecStatusType expected, std::string* error) {
    return Expected(conn, PQexec(conn, sql), expected, error);
}

int PostgresCommand(PGconn* conn, const char* sql, std::string* error) {
    PGresult* result = PostgresRun(conn, sql, PostgresParams(), PGRES_COMMAND_OK, error);
    if (!result) return 0;
    PQclear(result);
    return 1;
}

int PostgresRefuseUnstorable(std::string* error) {
    PostgresSetError(error, "PostgreSQL: a text with a NUL byte or bytes that are not UTF-8 cannot be stored");
    return 0;
}

int64_t PostgresGetCount(const PGresult* result) {
    int64_t count = 0;
    PostgresParseInteger(PQcmdTuples(const_cast<PGresult*>(result)), &count);
    return count;
}

std::string PostgresFormatReal(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // The shortest text that reads back as the same double.
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

int PostgresParseReal(const char* text, double* value) {
    if (!text) return 0;
    if (std::strcmp(text, "NaN") == 0) {
        *value = NAN;
        return 1;
    }
    if (std::strcmp(text, "Infinity") == 0) {
        *value = INFINITY;
        return 1;
    }
    if (std::strcmp(text, "-Infinity") == 0) {
        *value = -INFINITY;
        return 1;
    }
    const char* end = text + std::strlen(text);
    auto parsed = std::from_chars(text, end, *value);
    return parsed.ec == std::errc() && parsed.ptr == end && parsed.ptr != text;
}

int PostgresParseInteger(const char* text, int64_t* value) {
    if (!text) return 0;
    const char* end = text + std::strlen(text);
    auto parsed = std::from_chars(text, end, *value);
    return parsed.ec == std::errc() && parsed.ptr == end && parsed.ptr != text;
}

int64_t PostgresGetInteger(const PGresult* result, int row, int column) {
    int64_t value = 0;
    PostgresParseInteger(PQgetvalue(result, row, column), &value);
    return value;
}

double PostgresGetReal(const PGresult* result, int row, int column) {
    double value = 0;
    PostgresParseReal(PQgetvalue(result, row, column), &value);
    return value;
}

std::string PostgresGetText(const PGresult* result, int row, int column) {
    return std::string(PQgetvalue(result, row, column), PQgetlength(result, row, column));
}
