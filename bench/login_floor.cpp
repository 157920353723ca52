// The floor under the login service's figures: the statements of a login, exactly as the
// service runs them (server/statements.h), as raw transactions through the same client
// library, with no HTTP, no crypto and no pool in between.
//   login_floor sqlite:PATH|postgresql:CONNINFO LOGINS CLIENTS
// Each client is a thread with a connection of its own, logging in as a user of its own. A
// login is two transactions: the challenge stored; then the challenge taken, the user's row
// held, a session stored.
// Prints logins/s and the p50/p99 of one login.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/statements.h"

namespace {

namespace sql = ordelin::server::sql;
using Clock = std::chrono::steady_clock;

// Prepare and the client threads both build "floor0", "floor1" and so on from this; the names must
// agree or the logins find no user row.
constexpr char USER[] = "floor";  // followed by the client's number

// One client's connection: runs one login's two transactions.
class Backend {
public:
    virtual ~Backend() = default;
    // Runs both transactions to their commits and throws on a database error. The time is in
    // seconds, and the expiries are counted from it.
    virtual void Login(const std::string& user, const std::string& challenge,
                       const std::string& session, long now) = 0;
};

class SqliteBackend final : public Backend {
public:
    explicit SqliteBackend(const std::string& path) {
        // Without the create flag the file must already exist, so Prepare has to run first.
        // NOMUTEX drops the connection's own lock, which is allowed because no two threads use one
        // connection at once.
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + path);
        }
        // What the service sets, and the same kind of wait on a busy lock.
        sqlite3_busy_handler(
            m_db,
            [](void*, int tries) {
                // The first eight tries only yield. Then the sleep doubles from 20 µs: 40, 80, up
                // to 640, and from try 14 on 1280 is cut to 1000.
                if (tries < 8) {
                    std::this_thread::yield();
                } else {
                    std::this_thread::sleep_for(
                        std::chrono::microseconds(std::min(1000, 20 << std::min(tries - 8, 6))));
                }
                // Nonzero means try again, so there is no limit to the wait and a long queue shows
                // up as latency instead of an error.
                return 1;
            },
            nullptr);
        Exec("PRAGMA journal_mode=WAL");
        // In WAL mode this leaves out the sync at each commit; the log is synced at checkpoints.
        Exec("PRAGMA synchronous=NORMAL");
        // No commit stops to run a checkpoint. The log would then grow without end, so main's
        // checkpointer thread does that work.
        Exec("PRAGMA wal_autocheckpoint=0");
        // The order must match the enum below, whose values index the prepared statements. BEGIN
        // IMMEDIATE takes the write lock at the start, so a transaction waits there rather than
        // failing when it turns from reading to writing.
        for (const char* text : {"BEGIN IMMEDIATE", "COMMIT", sql::ISSUE_CHALLENGE,
                                 sql::TAKE_CHALLENGE, sql::HOLD_USER, sql::START_SESSION}) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v3(m_db, text, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
                SQLITE_OK) {
                throw std::runtime_error(sqlite3_errmsg(m_db));
            }
            m_statements.push_back(stmt);
        }
    }
    ~SqliteBackend() override {
        // Statements go before the connection, which stays half open while any of them lives.
        for (sqlite3_stmt* stmt : m_statements) sqlite3_finalize(stmt);
        sqlite3_close_v2(m_db);
    }

    void Login(const std::string& user, const std::string& challenge, const std::string& session,
               long now) override {
        Step(BEGIN, {});
        // The challenge lasts 120 seconds, the session below 28800, which is 8 hours.
        Step(ISSUE, {challenge, user}, now + 120);
        Step(COMMIT, {});
        Step(BEGIN, {});
        Step(TAKE, {challenge});
        Step(HOLD, {user});
        Step(SESSION, {session, user}, now + 28800);
        Step(COMMIT, {});
    }

    void Exec(const char* text) {
        if (sqlite3_exec(m_db, text, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(m_db));
        }
    }

private:
    enum { BEGIN, COMMIT, ISSUE, TAKE, HOLD, SESSION };
    // Binds the texts to parameters 1, 2 and so on, and the number to the one after them: with two
    // texts it is parameter 3. A negative number means there is none to bind.
    void Step(int which, const std::vector<std::string>& texts, long number = -1) {
        sqlite3_stmt* stmt = m_statements[static_cast<std::size_t>(which)];
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // SQLite keeps its own copy, since bindings outlive the reset while the caller's
            // strings do not.
            sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                              static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
        }
        if (number >= 0) sqlite3_bind_int64(stmt, static_cast<int>(texts.size() + 1), number);
        int rc;
        // Rows are read and dropped; the statement has to reach its end before it counts as done.
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        }
        // Reset comes before the check, so it also happens after an error. A statement still in
        // progress can't be bound again.
        sqlite3_reset(stmt);
        if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(m_db));
    }

    sqlite3* m_db = nullptr;
    std::vector<sqlite3_stmt*> m_statements;
};

class PostgresBackend final : public Backend {
public:
    explicit PostgresBackend(const std::string& conninfo) : m_conn(PQconnectdb(conninfo.c_str())) {
        // PQconnectdb reports a failed connection through its status, so that is what has to be
        // tested.
        if (PQstatus(m_conn) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(m_conn));
        const char* texts[] = {sql::ISSUE_CHALLENGE, sql::TAKE_CHALLENGE, sql::HOLD_USER,
                               sql::START_SESSION};
        // Parameters per statement, in the order of the texts above. No types are given, so the
        // server infers them.
        const int counts[] = {3, 1, 1, 3};
        for (int i = 0; i < 4; ++i) {
            // The statements are named "0" to "3", the same numbers Login passes to Run.
            Check(PQprepare(m_conn, std::to_string(i).c_str(), texts[i], counts[i], nullptr));
        }
    }
    ~PostgresBackend() override { PQfinish(m_conn); }

    void Login(const std::string& user, const std::string& challenge, const std::string& session,
               long now) override {
        // The challenge alone is a statement in autocommit, as the service runs it.
        const std::string expires = std::to_string(now + 120);
        // Numbers travel as text like the other parameters. These strings are locals because Run
        // only takes pointers, which must stay valid through the call.
        const std::string ends = std::to_string(now + 28800);
        Run(0, {challenge.c_str(), user.c_str(), expires.c_str()});
        Check(PQexec(m_conn, "BEGIN"));
        Run(1, {challenge.c_str()});
        Run(2, {user.c_str()});
        Run(3, {session.c_str(), user.c_str(), ends.c_str()});
        Check(PQexec(m_conn, "COMMIT"));
    }

private:
    void Run(int which, const std::vector<const char*>& values) {
        // Null lengths and formats mean NUL-terminated text, and the final 0 asks for text
        // results.
        Check(PQexecPrepared(m_conn, std::to_string(which).c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0));
    }
    // Takes ownership of the result and frees it on both paths, reading the status first.
    // Statements that return rows end with TUPLES_OK, the others with COMMAND_OK; the error text
    // belongs to the connection and so survives the clear.
    void Check(PGresult* result) {
        const ExecStatusType status = PQresultStatus(result);
        PQclear(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error(PQerrorMessage(m_conn));
        }
    }
    PGconn* m_conn;
};

// Returns a maker rather than a connection, so that each client can open its own. The prefix is
// cut off (7 or 11 characters) and the rest captured by value.
std::function<std::unique_ptr<Backend>()> Opener(const std::string& spec) {
    if (spec.rfind("sqlite:", 0) == 0) {
        const std::string path = spec.substr(7);
        return [path] { return std::make_unique<SqliteBackend>(path); };
    }
    if (spec.rfind("postgresql:", 0) == 0) {
        const std::string conninfo = spec.substr(11);
        return [conninfo] { return std::make_unique<PostgresBackend>(conninfo); };
    }
    throw std::invalid_argument("sqlite:PATH or postgresql:CONNINFO");
}

// The tables and a user per client, made through the same library.
void Prepare(const std::string& spec, int clients) {
    const std::string create = [] {
        std::string all;
        // Joined with semicolons so that one exec call runs the whole schema.
        for (const char* statement : sql::SCHEMA) all += std::string(statement) + ";";
        return all;
    }();
    std::string user;
    for (int c = 0; c < clients; ++c) {
        // Users left from an earlier run are kept, so the same database can be used again, with
        // more clients too.
        user += "INSERT INTO ordelin_users (name, serial, wrapped_key, created_at) VALUES ('" +
                std::string(USER) + std::to_string(c) +
                "', 'FLOOR', 'unused', 0) ON CONFLICT (name) DO NOTHING;";
    }
    if (spec.rfind("sqlite:", 0) == 0) {
        sqlite3* db = nullptr;
        // This open creates the file if it is missing, which SqliteBackend's does not.
        sqlite3_open(spec.substr(7).c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        const bool ok = sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
                        sqlite3_exec(db, user.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        if (!ok) throw std::runtime_error("cannot make the floor's tables");
    } else {
        PGconn* conn = PQconnectdb(spec.substr(11).c_str());
        // Swallows the server's notices, which libpq would otherwise print to stderr among the
        // results.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        // Several statements in one call run as one transaction, and the result is that of the
        // last one, or of the one that failed.
        PGresult* a = PQexec(conn, create.c_str());
        PGresult* b = PQexec(conn, user.c_str());
        const bool ok =
            PQresultStatus(a) == PGRES_COMMAND_OK && PQresultStatus(b) == PGRES_COMMAND_OK;
        PQclear(a);
        PQclear(b);
        PQfinish(conn);
        if (!ok) throw std::runtime_error("cannot make the floor's tables");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: login_floor sqlite:PATH|postgresql:CONNINFO LOGINS CLIENTS\n";
        return 2;
    }
    try {
        const std::string spec = argv[1];
        const int logins = std::stoi(argv[2]);
        const int clients = std::max(1, std::stoi(argv[3]));
        Prepare(spec, clients);
        const auto open = Opener(spec);
        // The service's checkpoints: passive ones off the clients' path, a restart when long.
        std::atomic<bool> done{false};
        std::thread checkpointer;
        if (spec.rfind("sqlite:", 0) == 0) {
            // Works on a connection of its own, with the path copied into the thread.
            checkpointer = std::thread([&done, path = spec.substr(7)] {
                sqlite3* db = nullptr;
                sqlite3_open(path.c_str(), &db);
                sqlite3_busy_timeout(db, 100);
                sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
                while (!done.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    int frames = 0;
                    // A passive checkpoint copies what it can without waiting for readers or
                    // writers, and reports the log's length in frames.
                    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                              nullptr);
                    // Only a long log is worth the truncating checkpoint, which holds up writers
                    // while it empties the file. A failed call reports -1 frames and so doesn't
                    // get here.
                    if (frames > 4096) {
                        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                                  nullptr);
                    }
                }
                sqlite3_close(db);
            });
        }
        std::vector<std::unique_ptr<Backend>> backends;
        // Connections are opened and statements prepared before the clock starts, so neither is in
        // the figures.
        for (int c = 0; c < clients; ++c) backends.push_back(open());
        // The clients draw login numbers from this one counter: each number is used once, and a
        // faster client does more of them.
        std::atomic<int> next{0};
        // One list per client, so the threads record their times without a lock.
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
        const long now = static_cast<long>(std::time(nullptr));
        const auto begin = Clock::now();
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            // The client's number is captured by value because the loop changes it; the rest is
            // shared by reference and outlives the threads, which are joined below.
            threads.emplace_back([&, c] {
                for (int i; (i = next.fetch_add(1)) < logins;) {
                    // Distinct keys of the services' length: 32 and 64 hex digits.
                    char challenge[33];
                    char session[65];
                    // 8 hex digits of the start time and the login number padded to 24 make 32,
                    // plus the NUL. The number keeps keys apart within a run, the time between
                    // runs.
                    std::snprintf(challenge, sizeof challenge, "%08X%024d",
                                  static_cast<unsigned>(now), i);
                    std::snprintf(session, sizeof session, "%08X%056d", static_cast<unsigned>(now),
                                  i);
                    const auto t0 = Clock::now();
                    backends[static_cast<std::size_t>(c)]->Login(USER + std::to_string(c),
                                                                 challenge, session, now);
                    latencies[static_cast<std::size_t>(c)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            });
        }
        for (auto& t : threads) t.join();
        // Wall time up to the last client's end, taken before the checkpointer is stopped, whose
        // sleep of up to 200 ms would otherwise count.
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        done = true;
        if (checkpointer.joinable()) checkpointer.join();
        std::vector<double> all;
        for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
        std::sort(all.begin(), all.end());
        // Needs the sorted list. Of 1000 logins p50 is entry 500 and p99 entry 990; the cap keeps
        // the index inside the list.
        auto at = [&all](double p) {
            return all[std::min(all.size() - 1,
                                static_cast<std::size_t>(p * static_cast<double>(all.size())))];
        };
        std::printf("%d logins, %d clients: %.0f logins/s, p50 %.2f ms, p99 %.2f ms\n", logins,
                    clients, static_cast<double>(logins) / seconds, at(0.5), at(0.99));
    } catch (const std::exception& e) {
        // Arguments that aren't numbers and a failed setup end here with status 1; a wrong
        // argument count has returned 2 before.
        std::cerr << "login_floor: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
