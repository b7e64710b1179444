// A database of its own for each test, on the PostgreSQL that
// postgres_test_server.sh started (VESTREL_TEST_POSTGRES_URL), and a connection of
// the test's own to look behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "server/store/store.h"
#include "tests/server/store/make_position.h"

inline std::string PercentEncoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

inline std::string ServerUrl() {
    const char* url = getenv("VESTREL_TEST_POSTGRES_URL");
    return url ? url : "";
}

// The server's URL with another database name (and, when given, another
// socket directory: a proxy's).
inline std::string UrlOfDatabase(const std::string& name, const std::string& host = std::string()) {
    PQconninfoOption* options = PQconninfoParse(ServerUrl().c_str(), nullptr);
    std::string query;
    for (PQconninfoOption* o = options; o && o->keyword; ++o) {
        std::string keyword = o->keyword;
        if (!o->val || keyword == "dbname") continue;
        std::string value = keyword == "host" && !host.empty() ? host : o->val;
        query += (query.empty() ? "?" : "&") + keyword + "=" + PercentEncoded(value);
    }
    PQconninfoFree(options);
    return "postgresql:///" + name + query;
}

struct PostgresSession {
    PGconn* conn = nullptr;
    explicit PostgresSession(const std::string& url) {
        conn = PQconnectdb(url.c_str());
        EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    }
    ~PostgresSession() { PQfinish(conn); }
    // Runs SQL made by the test itself (no outside input).
    int Exec(const std::string& sql) {
        PGresult* r = PQexec(conn, sql.c_str());
        ExecStatusType status = PQresultStatus(r);
        int ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        EXPECT_TRUE(ok) << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
        return ok;
    }
    // The first field of the first row as text ("" when none or failed).
    std::string Text(const std::string& sql) {
        PGresult* r = PQexec(conn, sql.c_str());
        std::string value;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            value = PQgetvalue(r, 0, 0);
        else
            ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
        return value;
    }
    long long Number(const std::string& sql) { return atoll(Text(sql).c_str()); }
};

// A new, empty database for one test; its URL.
inline std::string NewDatabase() {
    static int counter = 0;
    std::string name = "vt_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    PostgresSession admin(ServerUrl());
    admin.Exec("CREATE DATABASE " + name);
    return UrlOfDatabase(name);
}

inline Store* OpenPostgres(const std::string& url, int migrate, std::string* error) {
    StoreLocation location;
    location.postgresUrl = url;
    return OpenStore(location, migrate, error);
}

class PostgresTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(ServerUrl().empty())
            << "run through tests/server/store/postgres/postgres_test_server.sh run (VESTREL_TEST_POSTGRES_URL unset)";
        url = NewDatabase();
    }
    std::string url;
};
