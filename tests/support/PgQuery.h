#pragma once

// Reading a test's PostgreSQL server (PgServer.h) back: every row of a query as
// texts ("<null>" for a null), empty when the query or the connection fails.

#include <libpq-fe.h>

#include <string>
#include <vector>

#include "PgServer.h"

namespace pgtest {

inline std::vector<std::vector<std::string>> Query(const PgServer& pg, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    PGconn* conn = PQconnectdb(pg.ConnInfo().c_str());
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* res = PQexec(conn, sql.c_str());
        for (int r = 0; PQresultStatus(res) == PGRES_TUPLES_OK && r < PQntuples(res); ++r) {
            std::vector<std::string> row;
            for (int c = 0; c < PQnfields(res); ++c)
                row.push_back(PQgetisnull(res, r, c) ? "<null>" : PQgetvalue(res, r, c));
            rows.push_back(std::move(row));
        }
        PQclear(res);
    }
    PQfinish(conn);
    return rows;
}

}  // namespace pgtest
