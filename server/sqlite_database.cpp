// The SQLite backend: one connection per process to one file in WAL mode, owned by a thread
// that runs every transaction of the process. SQLite admits one writer at a time per file,
// and every login's transaction writes; between connections its lock is a file lock that a
// waiter polls from its busy handler, which measured costs more than the transaction it
// waits for (two connections in one process ran slower than one thread). So this process's
// transactions queue for the connection here, and SQLite's lock still orders this process
// against others on the file (the administration commands, a second instance). A writing
// transaction starts with BEGIN IMMEDIATE, so that it never fails on a lock upgrade.
// Checkpoints (the one fsync of synchronous=NORMAL) run on a thread of their own.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/database.h"

namespace ordelin::server {
namespace {

constexpr auto BUSY_TIMEOUT = std::chrono::seconds(10);
constexpr auto CHECKPOINT_INTERVAL = std::chrono::milliseconds(200);
// Past this many frames (of 4 KiB) the log is started again from its beginning, which waits
// for the readers of the moment: a short pause for writers, every few seconds under load.
constexpr int RESTART_FRAMES = 4096;

struct SqliteCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// One open file and the statements prepared on it. Declared in this order so that the
// statements are finalised before the handle closes.
struct Connection {
    SqliteHandle db;
    std::unordered_map<std::string, StatementHandle> prepared;
    std::chrono::steady_clock::time_point busySince;
};
using ConnectionPtr = std::unique_ptr<Connection>;

[[noreturn]] void Throw(sqlite3* db) {
    throw DatabaseError(std::string("sqlite: ") + sqlite3_errmsg(db));
}

void Exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw DatabaseError("sqlite: " + text);
    }
}

// Yields for the first half millisecond, then sleeps in short steps: a writer ahead of us
// holds the lock for tens of microseconds, and a sleep of a millisecond would cost more
// than the wait.
int WaitWhileBusy(void* context, int tries) {
    auto* connection = static_cast<Connection*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (tries == 0) connection->busySince = now;
    const auto waited = now - connection->busySince;
    if (waited > BUSY_TIMEOUT) return 0;
    if (waited < std::chrono::microseconds(500)) {
        std::this_thread::yield();
    } else if (waited < std::chrono::milliseconds(5)) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return 1;
}

SqliteHandle OpenFile(const std::string& path) {
    sqlite3* raw = nullptr;
    // Never SQLITE_OPEN_CREATE: a missing file is an error, not an empty database.
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteHandle db(raw);
    if (rc != SQLITE_OK) {
        throw DatabaseError("sqlite: cannot open " + path + ": " +
                            (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    return db;
}

// The one connection's own thread. A connection handed from thread to thread costs a
// wake-up on each side per transaction, more than the transaction itself, and SQLite lets one
// writer in at a time anyway. So one thread owns the connection and runs the transactions
// handed to it back to back, in the order they came, while the callers' threads parse,
// answer and log. A caller waits for its transaction by polling for up to SPIN_LIMIT, and
// sleeps only past it (a transaction waiting on another process's lock): waking a sleeping
// caller took a third of this thread's time, which is the time every login waits for.
// Polling yields the processor to anything else that is ready to run.
class OwnerThread {
public:
    OwnerThread() : m_thread([this] { Serve(); }) {}
    ~OwnerThread() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    OwnerThread(const OwnerThread&) = delete;
    OwnerThread& operator=(const OwnerThread&) = delete;

    // Runs task() on the owner thread and returns when it has; rethrows what it threw. Never
    // from a task itself, which would wait for itself.
    template <typename Task>
    void Run(Task& task) {
        Job job;
        job.context = &task;
        job.invoke = [](void* context) { (*static_cast<Task*>(context))(); };
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(&job);
            m_pending.store(true, std::memory_order_release);
        }
        m_wake.notify_one();  // a system call only when the thread sleeps
        job.Wait();
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    // How long a caller polls for its transaction's end, and this thread for the next one
    // (a login's second request comes a few hundred microseconds after its first).
    static constexpr auto SPIN_LIMIT = std::chrono::milliseconds(1);
    static constexpr auto IDLE_POLL = std::chrono::microseconds(300);

    // A caller's task, on the caller's stack until Wait returns.
    class Job {
    public:
        void* context = nullptr;
        void (*invoke)(void*) = nullptr;
        std::exception_ptr error;

        void Wait() {
            const auto giveUp = std::chrono::steady_clock::now() + SPIN_LIMIT;
            while (m_state.load(std::memory_order_acquire) == PENDING) {
                if (std::chrono::steady_clock::now() < giveUp) {
                    std::this_thread::yield();
                    continue;
                }
                int expected = PENDING;
                if (!m_state.compare_exchange_strong(expected, SLEEPING)) break;  // done now
                std::unique_lock<std::mutex> lock(m_mutex);
                m_finished.wait(lock, [this] { return m_notified; });
            }
        }

        // On the owner thread; the job may be gone once a polling caller sees it done.
        void Finish() {
            if (m_state.exchange(DONE, std::memory_order_acq_rel) != SLEEPING) return;
            // The sleeper returns only once it holds the lock again, after this block.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_notified = true;
            m_finished.notify_one();
        }

    private:
        enum : int { PENDING, SLEEPING, DONE };
        std::atomic<int> m_state{PENDING};
        std::mutex m_mutex;
        std::condition_variable m_finished;
        bool m_notified = false;
    };

    void Serve() {
        std::vector<Job*> batch;
        for (;;) {
            // Polled a while before this thread sleeps: waking it took longer than the
            // transaction it was woken for.
            const auto giveUp = std::chrono::steady_clock::now() + IDLE_POLL;
            while (!m_pending.load(std::memory_order_acquire) &&
                   std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::yield();
            }
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                m_pending.store(false, std::memory_order_relaxed);
                if (m_queue.empty()) return;  // stopped, and every caller answered
                batch.swap(m_queue);
            }
            for (Job* job : batch) {
                try {
                    job->invoke(job->context);
                } catch (...) {
                    job->error = std::current_exception();
                }
                job->Finish();
            }
            batch.clear();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<Job*> m_queue;
    std::atomic<bool> m_pending{false};  // m_queue has jobs: read without the lock
    bool m_stop = false;
    std::thread m_thread;  // last: it starts once everything above is there
};

// Copies the write-ahead log back into the file every CHECKPOINT_INTERVAL without blocking
// writers (a passive checkpoint), on a connection of its own. A log that has grown long is
// restarted, or a steady stream of transactions would never let it start over.
class Checkpointer {
public:
    explicit Checkpointer(const std::string& path) : m_db(Prepared(OpenFile(path))) {
        m_thread = std::thread([this] { Run(); });
    }
    ~Checkpointer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

private:
    // A connection checkpoints only once it has opened the log, which a first statement does.
    static SqliteHandle Prepared(SqliteHandle db) {
        sqlite3_busy_timeout(db.get(), 100);
        Exec(db.get(), "PRAGMA journal_mode=WAL");
        return db;
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, CHECKPOINT_INTERVAL, [this] { return m_stop; })) {
            // A failed round (the file busy or gone) is tried again at the next one.
            int frames = 0;
            int copied = 0;
            sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                      &copied);
            if (frames > RESTART_FRAMES) {
                sqlite3_wal_checkpoint_v2(m_db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                          nullptr);
            }
        }
    }

    SqliteHandle m_db;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

class SqliteStatements final : public Statements {
public:
    explicit SqliteStatements(Connection& connection) : m_connection(connection) {}

    std::vector<SqlRow> Run(const std::string& sql, const std::vector<SqlValue>& params) override {
        sqlite3* db = m_connection.db.get();
        sqlite3_stmt* stmt = Prepared(sql);
        // Leaves the statement ready for its next use whatever happens here.
        struct Resetter {
            sqlite3_stmt* stmt;
            ~Resetter() {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
            }
        } resetter{stmt};
        // $N names parameter N wherever it appears, as in PostgreSQL.
        for (std::size_t i = 0; i < params.size(); ++i) {
            const std::string name = "$" + std::to_string(i + 1);
            const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
            if (index == 0) continue;
            int rc = SQLITE_OK;
            if (const auto* number = std::get_if<std::int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt, index, *number);
            } else {
                const std::string& text = std::get<std::string>(params[i]);
                rc = sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()),
                                       SQLITE_TRANSIENT);
            }
            if (rc != SQLITE_OK) Throw(db);
        }
        std::vector<SqlRow> rows;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) Throw(db);
            SqlRow row;
            const int columns = sqlite3_column_count(stmt);
            for (int c = 0; c < columns; ++c) {
                const auto* text = sqlite3_column_text(stmt, c);
                const int size = sqlite3_column_bytes(stmt, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                                 static_cast<std::size_t>(size));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

private:
    sqlite3_stmt* Prepared(const std::string& sql) {
        auto it = m_connection.prepared.find(sql);
        if (it != m_connection.prepared.end()) return it->second.get();
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(m_connection.db.get(), sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
            Throw(m_connection.db.get());
        }
        return m_connection.prepared.emplace(sql, StatementHandle(raw)).first->second.get();
    }

    Connection& m_connection;
};

class SqliteDatabase final : public Database {
public:
    explicit SqliteDatabase(std::string path)
        : m_path(std::move(path)),
          m_identity(Identity()),
          m_connection(Connect()),
          m_checkpointer(m_path) {}

    void Transact(Access access, const std::function<void(Statements&)>& work) override {
        // Before the turn: the check is no narrower inside it, and the others need not wait.
        CheckSameFile();
        auto transaction = [this, access, &work] {
            sqlite3* db = m_connection->db.get();
            // BEGIN and COMMIT are prepared once per connection like every other statement.
            SqliteStatements statements(*m_connection);
            statements.Run(access == Access::Write ? "BEGIN IMMEDIATE" : "BEGIN", {});
            try {
                work(statements);
                statements.Run("COMMIT", {});
            } catch (...) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                throw;
            }
        };
        m_owner.Run(transaction);
    }

    void CreateSchema(const std::vector<std::string>& statements) override {
        Transact(Access::Write, [&statements](Statements& s) {
            for (const std::string& sql : statements) s.Run(sql);
        });
    }

private:
    using FileIdentity = std::pair<dev_t, ino_t>;

    FileIdentity Identity() const {
        struct stat info {};
        if (stat(m_path.c_str(), &info) != 0) {
            throw DatabaseError("the database " + m_path +
                                " does not exist; create it with ordelin-server init");
        }
        if (!S_ISREG(info.st_mode))
            throw DatabaseError("the database " + m_path + " is not a file");
        return {info.st_dev, info.st_ino};
    }

    // A file deleted or replaced under a running service would split the data between the
    // old inode that open connections still write and a new file: refuse instead.
    void CheckSameFile() const {
        struct stat info {};
        if (stat(m_path.c_str(), &info) != 0 ||
            FileIdentity{info.st_dev, info.st_ino} != m_identity) {
            throw DatabaseError("the database file " + m_path + " was deleted or replaced");
        }
    }

    ConnectionPtr Connect() {
        auto connection = std::make_unique<Connection>();
        connection->db = OpenFile(m_path);
        sqlite3* db = connection->db.get();
        sqlite3_busy_handler(db, WaitWhileBusy, connection.get());
        sqlite3_extended_result_codes(db, 1);
        Exec(db, "PRAGMA journal_mode=WAL");
        Exec(db, "PRAGMA synchronous=NORMAL");
        Exec(db, "PRAGMA wal_autocheckpoint=0");  // the Checkpointer's work
        return connection;
    }

    std::string m_path;
    FileIdentity m_identity;
    ConnectionPtr m_connection;
    Checkpointer m_checkpointer;
    // Last: its thread ends before the connection closes.
    OwnerThread m_owner;
};

}  // namespace

std::unique_ptr<Database> OpenSqlite(const std::string& path) {
    return std::make_unique<SqliteDatabase>(path);
}

}  // namespace ordelin::server
