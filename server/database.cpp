/*
 * Turns a database spec into an open backend, creates and removes SQLite files, and gives backends
 * a default way to run a lone statement as its own transaction.
 */
#include "server/database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ordelin::server {

std::vector<SqlRow> Database::Run(const std::string& sql, const std::vector<SqlValue>& params) {
    std::vector<SqlRow> rows;
    // The match is case-sensitive and starts at the first character, so a statement in any other
    // form, such as " SELECT" or "select", runs as a Write.
    const Access access = sql.compare(0, 6, "SELECT") == 0 ? Access::Read : Access::Write;
    Transact(access, [&](Statements& statements) { rows = statements.Run(sql, params); });
    return rows;
}

std::string SqlitePath(const std::string& spec) {
    auto startsWith = [&spec](const char* prefix) { return spec.rfind(prefix, 0) == 0; };
    if (startsWith("postgresql:") || startsWith("postgres://")) return "";
    if (startsWith("sqlite:")) return spec.substr(7);
    return spec;
}

std::unique_ptr<Database> OpenDatabase(const std::string& spec, std::size_t connections) {
    auto startsWith = [&spec](const char* prefix) { return spec.rfind(prefix, 0) == 0; };
    // URIs are tested first because they go to libpq whole; the plain "postgresql:" form loses its
    // 11-character prefix.
    if (startsWith("postgresql://") || startsWith("postgres://")) {
        return OpenPostgres(spec, connections);
    }
    if (startsWith("postgresql:")) return OpenPostgres(spec.substr(11), connections);
    if (spec.empty() || spec == "sqlite:") throw DatabaseError("no database given");
    return OpenSqlite(SqlitePath(spec));
}

bool CreateSqliteFile(const std::string& path) {
    // O_EXCL makes the existence test and the creation one step, so an existing database is not
    // touched.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) return false;
    if (fd < 0) throw DatabaseError("cannot create " + path + ": " + std::strerror(errno));
    close(fd);
    return true;
}

void RemoveSqliteFiles(const std::string& path) {
    // The empty suffix is the database itself; missing files are ignored.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

}  // namespace ordelin::server
