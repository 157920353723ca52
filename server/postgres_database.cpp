// The PostgreSQL backend: a small pool of libpq connections. Each statement runs on its own
// in autocommit, which makes DELETE ... RETURNING and UPDATE ... RETURNING atomic across
// every instance that shares the database.
#include <libpq-fe.h>

#include <string>

#include "server/connection_pool.h"
#include "server/database.h"

namespace ordelin::server {
namespace {

constexpr std::size_t POOL_SIZE = 8;
// Any fixed number: the schema lock every instance takes while it creates the tables.
constexpr long long SCHEMA_LOCK_ID = 0x4f52444c;

struct PgCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgConnection = std::unique_ptr<PGconn, PgCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

std::string ErrorText(PGconn* conn) {
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "postgresql: " + text;
}

class PostgresDatabase final : public Database {
public:
    explicit PostgresDatabase(std::string conninfo)
        : m_conninfo(std::move(conninfo)),
          m_pool(
              POOL_SIZE, [this] { return Connect(); },
              // A connection the server dropped is opened again rather than failing a request.
              [](PgConnection& conn) {
                  if (PQstatus(conn.get()) != CONNECTION_OK) PQreset(conn.get());
              }) {}

    std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params) override {
        Lease lease(m_pool);
        return Query(lease.Get(), sql, params);
    }

    void CreateSchema(const std::vector<std::string>& statements) override {
        Lease lease(m_pool);
        PGconn* conn = lease.Get();
        Query(conn, "BEGIN", {});
        try {
            Query(conn, "SELECT pg_advisory_xact_lock($1)", {SqlValue{SCHEMA_LOCK_ID}});
            for (const std::string& s : statements) Query(conn, s, {});
            Query(conn, "COMMIT", {});
        } catch (...) {
            PgResult(PQexec(conn, "ROLLBACK"));
            throw;
        }
    }

private:
    using Lease = ConnectionPool<PgConnection>::Lease;

    PgConnection Connect() {
        PgConnection conn(PQconnectdb(m_conninfo.c_str()));
        if (!conn) throw DatabaseError("postgresql: out of memory");
        if (PQstatus(conn.get()) != CONNECTION_OK) throw DatabaseError(ErrorText(conn.get()));
        // Notices (e.g. "relation already exists, skipping") are not the service's log.
        PQsetNoticeProcessor(
            conn.get(), [](void*, const char*) {}, nullptr);
        return conn;
    }

    static std::vector<SqlRow> Query(PGconn* conn, const std::string& sql,
                                     const std::vector<SqlValue>& params) {
        std::vector<std::string> texts;
        texts.reserve(params.size());
        for (const SqlValue& p : params) {
            if (const auto* number = std::get_if<std::int64_t>(&p)) {
                texts.push_back(std::to_string(*number));
            } else {
                texts.push_back(std::get<std::string>(p));
            }
        }
        std::vector<const char*> values;
        values.reserve(texts.size());
        for (const std::string& t : texts) values.push_back(t.c_str());
        PgResult result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                     values.data(), nullptr, nullptr, 0));
        const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw DatabaseError(ErrorText(conn));
        }
        std::vector<SqlRow> rows;
        const int rowCount = PQntuples(result.get());
        const int columns = PQnfields(result.get());
        for (int r = 0; r < rowCount; ++r) {
            SqlRow row;
            for (int c = 0; c < columns; ++c) {
                row.emplace_back(PQgetvalue(result.get(), r, c),
                                 static_cast<std::size_t>(PQgetlength(result.get(), r, c)));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string m_conninfo;
    ConnectionPool<PgConnection> m_pool;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& conninfo) {
    return std::make_unique<PostgresDatabase>(conninfo);
}

}  // namespace ordelin::server
