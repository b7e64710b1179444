// The thin edge over libpq: connecting, running one statement with bound
// parameters, and errors as one-line text. Only store/postgres/ includes it.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <string>
#include <vector>

// Opens a connection to `url` (a URL or conninfo string); null and `error`
// when it fails. `role` names it in pg_stat_activity (application_name).
PGconn* PostgresConnect(const std::string& url, const char* role, std::string* error);

// Bound parameters, all sent as text. A text that PostgreSQL's text type
// cannot hold (a NUL byte, where libpq would also cut it, or bytes that are
// not UTF-8) marks the whole set unstorable: no stored text can equal it.
struct PostgresParams {
    std::vector<std::string> values;
    int unstorable = 0;
};
void PostgresText(PostgresParams* params, const std::string& text);
void PostgresInteger(PostgresParams* params, int64_t value);
void PostgresReal(PostgresParams* params, double value);

// Runs one statement; returns its result when its status is `expected`
// (PGRES_COMMAND_OK or PGRES_TUPLES_OK), or null with `error` set. The
// caller frees the result with PQclear.
PGresult* PostgresRun(PGconn* conn, const char* sql, const PostgresParams& params, ExecStatusType expected,
                      std::string* error);
// Runs a statement without parameters that returns no rows.
int PostgresCommand(PGconn* conn, const char* sql, std::string* error);
// Runs several statements without parameters in one round trip (the simple
// query protocol); the last one's result, as for PostgresRun.
PGresult* PostgresRunScript(PGconn* conn, const char* sql, ExecStatusType expected, std::string* error);

// Runs `SELECT 1` and waits for its answer at most `timeoutMs`: 1 when it
// came. A server that stopped answering (a frozen host, a lost network)
// gives 0 and `error` at the deadline; the query is then still in flight,
// so the caller must not use the connection again.
int PostgresPing(PGconn* conn, int timeoutMs, std::string* error);

// The number of rows a command changed (PQcmdTuples).
int64_t PostgresGetCount(const PGresult* result);
// Fails with the error of an unstorable text.
int PostgresRefuseUnstorable(std::string* error);

// Field readers for text-format results.
int64_t PostgresGetInteger(const PGresult* result, int row, int column);
double PostgresGetReal(const PGresult* result, int row, int column);
std::string PostgresGetText(const PGresult* result, int row, int column);

// Decimal text of numbers as PostgreSQL reads and writes them, independent
// of the process's locale.
std::string PostgresFormatReal(double value);
int PostgresParseReal(const char* text, double* value);
int PostgresParseInteger(const char* text, int64_t* value);

void PostgresSetError(std::string* error, const std::string& text);
