#include "server/database.h"

namespace ordelin::server {

std::unique_ptr<Database> OpenDatabase(const std::string& spec) {
    auto startsWith = [&spec](const char* prefix) { return spec.rfind(prefix, 0) == 0; };
    if (startsWith("postgresql://") || startsWith("postgres://")) return OpenPostgres(spec);
    if (startsWith("postgresql:")) return OpenPostgres(spec.substr(11));
    if (startsWith("sqlite:")) return OpenSqlite(spec.substr(7));
    if (spec.empty()) throw DatabaseError("no database given");
    return OpenSqlite(spec);
}

}  // namespace ordelin::server
