// The storage seam: one statement at a time against SQLite or PostgreSQL. Everything the
// server keeps is written in SQL that both backends run unchanged, with numbered
// parameters ($1, $2, ...), so the two cannot drift apart.
#ifndef ORDELIN_SERVER_DATABASE_H
#define ORDELIN_SERVER_DATABASE_H

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ordelin::server {

using SqlValue = std::variant<std::int64_t, std::string>;
// A result row, each column as text (NULL reads as an empty text).
using SqlRow = std::vector<std::string>;

// A database that failed or could not be reached. Caught by the service, which answers 500.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Database {
public:
    virtual ~Database() = default;

    // Runs one statement atomically and returns its rows. Safe to call from many threads.
    virtual std::vector<SqlRow> Run(const std::string& sql,
                                    const std::vector<SqlValue>& params = {}) = 0;

    // Runs the schema statements in one transaction that other instances starting at the
    // same time wait for.
    virtual void CreateSchema(const std::vector<std::string>& statements) = 0;
};

// "sqlite:PATH" (or a bare path) opens a SQLite file, "postgresql:CONNINFO" (or a
// postgres:// / postgresql:// URI) a PostgreSQL database. Throws DatabaseError.
std::unique_ptr<Database> OpenDatabase(const std::string& spec);

std::unique_ptr<Database> OpenSqlite(const std::string& path);
std::unique_ptr<Database> OpenPostgres(const std::string& conninfo);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_DATABASE_H
