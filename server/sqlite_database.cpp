// The SQLite backend: a small pool of connections to one file in WAL mode. Every write runs
// in BEGIN IMMEDIATE, so that two processes on the same file queue on the write lock (with a
// busy timeout) instead of failing on a lock upgrade.
#include <sqlite3.h>

#include <mutex>
#include <string>

#include "server/connection_pool.h"
#include "server/database.h"

namespace ordelin::server {
namespace {

constexpr int BUSY_TIMEOUT_MS = 10000;
constexpr std::size_t POOL_SIZE = 4;

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

bool IsReadOnly(const std::string& sql) { return sql.compare(0, 6, "SELECT") == 0; }

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(std::string path)
        : m_path(std::move(path)), m_pool(POOL_SIZE, [this] { return Connect(); }) {}

    std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params) override {
        Lease lease(m_pool);
        sqlite3* db = lease.Get();
        const bool write = !IsReadOnly(sql);
        // Writers of this process queue here rather than in SQLite's busy handler, which
        // sleeps in steps of milliseconds; other processes still meet the busy timeout.
        std::unique_lock<std::mutex> writing(m_writeMutex, std::defer_lock);
        if (write) writing.lock();
        if (write) Exec(db, "BEGIN IMMEDIATE");
        try {
            std::vector<SqlRow> rows = Query(db, sql, params);
            if (write) Exec(db, "COMMIT");
            return rows;
        } catch (...) {
            if (write) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    void CreateSchema(const std::vector<std::string>& statements) override {
        Lease lease(m_pool);
        sqlite3* db = lease.Get();
        std::lock_guard<std::mutex> writing(m_writeMutex);
        Exec(db, "BEGIN IMMEDIATE");
        try {
            for (const std::string& s : statements) Exec(db, s.c_str());
            Exec(db, "COMMIT");
        } catch (...) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

private:
    using Lease = ConnectionPool<SqliteHandle>::Lease;

    SqliteHandle Connect() {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(
            m_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
            nullptr);
        SqliteHandle db(raw);
        if (rc != SQLITE_OK) {
            throw DatabaseError("sqlite: cannot open " + m_path + ": " +
                                (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
        }
        sqlite3_busy_timeout(db.get(), BUSY_TIMEOUT_MS);
        sqlite3_extended_result_codes(db.get(), 1);
        Exec(db.get(), "PRAGMA journal_mode=WAL");
        Exec(db.get(), "PRAGMA synchronous=NORMAL");
        return db;
    }

    static void Exec(sqlite3* db, const char* sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db);
            sqlite3_free(message);
            throw DatabaseError("sqlite: " + text);
        }
    }

    static std::vector<SqlRow> Query(sqlite3* db, const std::string& sql,
                                     const std::vector<SqlValue>& params) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) !=
            SQLITE_OK) {
            throw DatabaseError(std::string("sqlite: ") + sqlite3_errmsg(db));
        }
        StatementHandle stmt(raw);
        // $N names parameter N wherever it appears, as in PostgreSQL.
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string name = "$" + std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(stmt.get(), name.c_str());
            if (index == 0) continue;
            int rc = SQLITE_OK;
            if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt.get(), index, *number);
            } else {
                const std::string& text = std::get<std::string>(params[i]);
                rc = sqlite3_bind_text(stmt.get(), index, text.data(),
                                       static_cast<int>(text.size()), SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK) throw DatabaseError(std::string("sqlite: ") + sqlite3_errmsg(db));
        }
        std::vector<SqlRow> rows;
        for (;;) {
            const int rc = sqlite3_step(stmt.get());
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) throw DatabaseError(std::string("sqlite: ") + sqlite3_errmsg(db));
            SqlRow row;
            const int columns = sqlite3_column_count(stmt.get());
            for (int c = 0; c < columns; ++c) {
                const auto* text = sqlite3_column_text(stmt.get(), c);
                const int size = sqlite3_column_bytes(stmt.get(), c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                                 static_cast<std::size_t>(size));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    std::string m_path;
    std::mutex m_writeMutex;
    ConnectionPool<SqliteHandle> m_pool;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path) {
    return std::make_unique<SqliteDatabase>(path);
}

}  // namespace ordelin::server
