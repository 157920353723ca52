// The PostgreSQL backend: a pool of libpq connections, each statement prepared once per
// connection. A statement on its own runs in autocommit (one round trip), a transaction in
// BEGIN ... COMMIT, at READ COMMITTED, where UPDATE ... RETURNING holds the row it read.
#include <libpq-fe.h>

#include <string>
#include <unordered_map>

#include "server/connection_pool.h"
#include "server/database.h"

namespace ordelin::server {
namespace {

// Any fixed number: the schema lock every instance takes while it creates the tables.
constexpr long long SCHEMA_LOCK_ID = 0x4f52444c;

struct PgCloser {
    void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgResultClearer {
    void operator()(PGresult* result) const { PQclear(result); }
};
using PgHandle = std::unique_ptr<PGconn, PgCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;

// One connection and the names of the statements prepared on it.
struct Connection {
    // Owns the libpq connection; destroying the Connection closes it.
    PgHandle conn;
    // Maps SQL text to its server-side name, such as "s0". The names belong to the server session,
    // so the map must be emptied whenever that session is replaced.
    std::unordered_map<std::string, std::string> prepared;
};
using ConnectionPtr = std::unique_ptr<Connection>;

// Copies libpq's message, which the connection owns and a later command overwrites, and trims the
// line end libpq adds.
std::string ErrorText(PGconn* conn) {
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "postgresql: " + text;
}

// Takes ownership of the result, so it is cleared on the throwing paths too. A null result counts
// as a fatal error. A command that returns no rows, such as BEGIN, gives an empty vector.
std::vector<SqlRow> Rows(PGconn* conn, PgResult result) {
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
            // The explicit length saves a scan for the terminator. For NULL, libpq gives an empty
            // string of length 0, which makes the empty text that SqlRow promises.
            row.emplace_back(PQgetvalue(result.get(), r, c),
                             static_cast<std::size_t>(PQgetlength(result.get(), r, c)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// For plain SQL without parameters: transaction control and schema statements. Rows is called for
// its status check and its result is dropped.
void Exec(PGconn* conn, const char* sql) { Rows(conn, PgResult(PQexec(conn, sql))); }

class PgStatements final : public Statements {
public:
    explicit PgStatements(Connection& connection) : m_connection(connection) {}

    // Sends each parameter as text and lets the server infer its type from the statement, so the
    // integer 120 travels as "120".
    std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params) override {
        PGconn* conn = m_connection.conn.get();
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
        // These pointers refer into texts, which must stay unchanged and alive until
        // PQexecPrepared returns.
        for (const std::string& t : texts) values.push_back(t.c_str());
        const std::string& name = Prepared(sql, static_cast<int>(values.size()));
        return Rows(conn,
                    PgResult(PQexecPrepared(conn, name.c_str(), static_cast<int>(values.size()),
                                            values.data(), nullptr, nullptr, 0)));
    }

private:
    // Returns the name of the statement prepared for this exact SQL text, preparing it on first
    // use. The returned reference stays valid while other entries are added, since unordered_map
    // does not move its elements.
    const std::string& Prepared(const std::string& sql, int parameters) {
        auto it = m_connection.prepared.find(sql);
        if (it != m_connection.prepared.end()) return it->second;
        // The map's size numbers the names: with s0 and s1 present the next is s2. Entries are
        // never removed singly, so a name is not given out twice in a session.
        std::string name = "s" + std::to_string(m_connection.prepared.size());
        PGconn* conn = m_connection.conn.get();
        Rows(conn, PgResult(PQprepare(conn, name.c_str(), sql.c_str(), parameters, nullptr)));
        // Recorded only after the server accepted the statement, so a failed prepare leaves no
        // entry. PostgreSQL keeps prepared statements through a ROLLBACK, so the map still fits
        // after a failed transaction.
        return m_connection.prepared.emplace(sql, std::move(name)).first->second;
    }

    // Borrowed from the lease, which must outlive this object.
    Connection& m_connection;
};

class PostgresDatabase final : public Database {
public:
    // Opening the pool already calls Connect, so a server that cannot be reached throws
    // DatabaseError from here.
    PostgresDatabase(std::string conninfo, std::size_t connections)
        : m_conninfo(std::move(conninfo)),
          m_pool(
              connections, [this] { return Connect(); },
              // A connection the server dropped is opened again (and loses its prepared
              // statements) rather than failing a request.
              [](ConnectionPtr& connection) {
                  // PQstatus reads the state libpq holds and costs no round trip, so checking
                  // before each reuse is cheap.
                  if (PQstatus(connection->conn.get()) != CONNECTION_OK) {
                      PQreset(connection->conn.get());
                      connection->prepared.clear();
                  }
              }) {}

    // Access makes no difference here: reads and writes both start with a plain BEGIN. The lease
    // keeps the connection to this thread until the transaction has ended.
    void Transact(Access, const std::function<void(Statements&)>& work) override {
        Lease lease(m_pool);
        PGconn* conn = lease.Get()->conn.get();
        Exec(conn, "BEGIN");
        try {
            PgStatements statements(*lease.Get());
            work(statements);
            Exec(conn, "COMMIT");
        } catch (...) {
            // The outcome is ignored so that the exception from work or COMMIT is the one the
            // caller sees.
            PgResult(PQexec(conn, "ROLLBACK"));
            throw;
        }
    }

    // Autocommit: one round trip.
    std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params) override {
        Lease lease(m_pool);
        PgStatements statements(*lease.Get());
        return statements.Run(sql, params);
    }

    void CreateSchema(const std::vector<std::string>& statements) override {
        Lease lease(m_pool);
        PGconn* conn = lease.Get()->conn.get();
        Exec(conn, "BEGIN");
        try {
            // The lock is tied to the transaction, so COMMIT or ROLLBACK releases it. It comes
            // before the first schema statement, so a second instance waits here until the first
            // has finished.
            Exec(conn,
                 ("SELECT pg_advisory_xact_lock(" + std::to_string(SCHEMA_LOCK_ID) + ")").c_str());
            for (const std::string& sql : statements) Exec(conn, sql.c_str());
            Exec(conn, "COMMIT");
        } catch (...) {
            PgResult(PQexec(conn, "ROLLBACK"));
            throw;
        }
    }

private:
    using Lease = ConnectionPool<ConnectionPtr>::Lease;

    // Called by the pool for each new connection. A throw closes the half-made connection through
    // its handle.
    ConnectionPtr Connect() {
        auto connection = std::make_unique<Connection>();
        connection->conn.reset(PQconnectdb(m_conninfo.c_str()));
        PGconn* conn = connection->conn.get();
        // PQconnectdb returns null only when it cannot allocate; a refused connection is an object
        // with a bad status, tested next.
        if (!conn) throw DatabaseError("postgresql: out of memory");
        if (PQstatus(conn) != CONNECTION_OK) throw DatabaseError(ErrorText(conn));
        // Notices (e.g. "relation already exists, skipping") are not the service's log.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        return connection;
    }

    std::string m_conninfo;
    // Must stay declared after m_conninfo: its constructor opens a connection at once, and Connect
    // reads that string.
    ConnectionPool<ConnectionPtr> m_pool;
};

}  // namespace

std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, std::size_t connections) {
    return std::make_unique<PostgresDatabase>(conninfo, connections);
}

}  // namespace ordelin::server
