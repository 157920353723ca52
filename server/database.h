// The storage seam: transactions of statements against SQLite or PostgreSQL. Everything the
// server keeps is written in SQL that both backends run unchanged, with numbered
// parameters ($1, $2, ...), so the two cannot drift apart.
#ifndef ORDELIN_SERVER_DATABASE_H
#define ORDELIN_SERVER_DATABASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ordelin::server {

using SqlValue = std::variant<std::int64_t, std::string>;
// A result row, each column as text (NULL reads as an empty text).
using SqlRow = std::vector<std::string>;

// A database that failed or could not be reached. Caught by the service, which answers 503.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The statements of one open transaction. Each text is prepared once per connection.
class Statements {
public:
    virtual ~Statements() = default;
    virtual std::vector<SqlRow> Run(const std::string& sql,
                                    const std::vector<SqlValue>& params = {}) = 0;
};

enum class Access { Read, Write };

class Database {
public:
    virtual ~Database() = default;

    // Runs work in one transaction on one connection: committed when work returns, rolled
    // back when it throws. A Write transaction holds the database's write lock from its
    // start on SQLite, so that it never fails on a lock upgrade. Safe from many threads.
    virtual void Transact(Access access, const std::function<void(Statements&)>& work) = 0;

    // One statement as a transaction of its own.
    virtual std::vector<SqlRow> Run(const std::string& sql,
                                    const std::vector<SqlValue>& params = {});

    // Runs the schema statements in one transaction that other instances starting at the
    // same time wait for.
    virtual void CreateSchema(const std::vector<std::string>& statements) = 0;
};

// "sqlite:PATH" (or a bare path) opens a SQLite file, "postgresql:CONNINFO" (or a
// postgres:// / postgresql:// URI) a PostgreSQL database. Throws DatabaseError; a SQLite
// file that does not exist is an error, never made anew. connections: PostgreSQL's pool.
std::unique_ptr<Database> OpenDatabase(const std::string& spec, std::size_t connections = 8);

// One connection, which the calling threads take in turns (see sqlite_database.cpp).
std::unique_ptr<Database> OpenSqlite(const std::string& path);
std::unique_ptr<Database> OpenPostgres(const std::string& conninfo, std::size_t connections = 8);

// The SQLite file a spec names, or empty for another backend.
std::string SqlitePath(const std::string& spec);

// Creates an empty SQLite file of mode 0600 that OpenSqlite then accepts; false when the
// file already exists. Throws DatabaseError on other failures.
bool CreateSqliteFile(const std::string& path);
// Removes a SQLite file and its -wal and -shm companions.
void RemoveSqliteFiles(const std::string& path);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_DATABASE_H
