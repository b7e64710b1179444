#include "server/store/postgres/postgres_connection.h"

#include <poll.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>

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
    // Doubles travel as text: have the server write the shortest exact
    // form whatever its configuration says.
    if (!PostgresCommand(conn, "SET extra_float_digits = 3", error)) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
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
    std::vector<const char*> values;
    values.reserve(params.values.size());
    for (const std::string& value : params.values) values.push_back(value.c_str());
    PGresult* result = PQexecParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                    values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    return Expected(conn, result, expected, error);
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
