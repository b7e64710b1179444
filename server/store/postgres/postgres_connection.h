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

// An array literal, for one parameter that carries a column of many rows
// (`$1::text[]`, unnest): texts quoted, numbers as written, null entries SQL
// NULLs. The literal is checked as any text parameter is.
struct PostgresArray {
    std::string literal = "{";
    void Add(const std::string* text);  // null: a NULL
    void Add(const std::string& text) { Add(&text); }
    void AddNumber(const std::string& text);
    std::string Done() const { return literal + "}"; }
};

// Runs one statement; returns its result when its status is `expected`
// (PGRES_COMMAND_OK or PGRES_TUPLES_OK), or null with `error` set. The
// caller frees the result with PQclear.
PGresult* PostgresRun(PGconn* conn, const char* sql, const PostgresParams& params, ExecStatusType expected,
                      std::string* error);
// As PostgresRun, but prepared on the connection the first time it runs
// there and executed by name afterwards: no parse and plan per call. Only
// for fixed statement texts (each connection keeps a few dozen at most;
// beyond that a text runs as PostgresRun would).
PGresult* PostgresRunPrepared(PGconn* conn, const char* sql, const PostgresParams& params, ExecStatusType expected,
                              std::string* error);
// Runs a statement without parameters that returns no rows.
int PostgresCommand(PGconn* conn, const char* sql, std::string* error);
// Runs several statements without parameters in one round trip (the simple
// query protocol); the last one's result, as for PostgresRun.
PGresult* PostgresRunScript(PGconn* conn, const char* sql, ExecStatusType expected, std::string* error);

// Statements sent at once and answered at once (libpq's pipeline mode): one
// round trip for all of them instead of one each. Each with parameters is
// prepared as PostgresRunPrepared's are. A statement that fails makes the server skip
// the rest of the batch, and inside a transaction leaves it to roll back.
struct PostgresBatch {
    struct Sent {
        ExecStatusType expected;
        int statement;             // its index in the results, or -1 for a Parse
        std::string preparedName;  // the Parse's statement name
    };
    std::vector<Sent> sent;  // in order, the prepares beside their statements
    int statements = 0;
    int failed = 0;
    std::string error;  // the first failure's
};
// Queues one statement (parameters as for PostgresRun); its result comes in
// the order queued. Enters pipeline mode at the batch's first statement.
// `prepare` 0: parsed and planned for its own parameters each time, as
// PostgresRun's are, for a statement whose best plan depends on them.
void PostgresBatchAdd(PGconn* conn, PostgresBatch* batch, const char* sql, const PostgresParams& params,
                      ExecStatusType expected, int prepare = 1);
// Sends what is queued and reads every answer: `results` gets one per
// statement, in order, null for one that failed or was skipped. 1 when
// every statement had its expected status; else 0 with the first failure in
// `error`. The connection leaves pipeline mode unless it broke (then it is
// not to be used again). The caller frees the results (PostgresClearResults).
int PostgresBatchRun(PGconn* conn, PostgresBatch* batch, std::vector<PGresult*>* results, std::string* error);
void PostgresClearResults(std::vector<PGresult*>* results);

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
