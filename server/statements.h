// Every table and every statement the server runs, in SQL that SQLite and PostgreSQL both
// accept. Times are seconds since the epoch; flags are 0 or 1 so that both read them alike.
// The login benchmark runs the same texts as its floor.
#ifndef ORDELIN_SERVER_STATEMENTS_H
#define ORDELIN_SERVER_STATEMENTS_H

namespace ordelin::server::sql {

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS ordelin_meta ("
    " name TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ordelin_users ("
    " name TEXT PRIMARY KEY, serial TEXT NOT NULL, wrapped_key TEXT NOT NULL,"
    " created_at BIGINT NOT NULL, failed_count INTEGER NOT NULL DEFAULT 0,"
    " locked INTEGER NOT NULL DEFAULT 0)",
    "CREATE TABLE IF NOT EXISTS ordelin_challenges ("
    " challenge TEXT PRIMARY KEY, user_name TEXT NOT NULL, expires_at BIGINT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ordelin_enrolment_codes ("
    " digest TEXT PRIMARY KEY, user_name TEXT NOT NULL, expires_at BIGINT NOT NULL)",
    // Tries of a live code with another user name; the code is spent after a few.
    "CREATE TABLE IF NOT EXISTS ordelin_code_failures ("
    " digest TEXT PRIMARY KEY, tries INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS ordelin_sessions ("
    " digest TEXT PRIMARY KEY, user_name TEXT NOT NULL, expires_at BIGINT NOT NULL)",
};

constexpr char STORE_KEY_CHECK[] =
    "INSERT INTO ordelin_meta (name, value) VALUES ('master_key_check', $1)"
    " ON CONFLICT (name) DO NOTHING";
constexpr char KEY_CHECK[] = "SELECT value FROM ordelin_meta WHERE name = 'master_key_check'";
// Whether the schema is there at all, before anything creates it.
constexpr char SCHEMA_PRESENT[] = "SELECT count(*) FROM ordelin_meta";
constexpr char SAMPLE_USER[] = "SELECT name, wrapped_key FROM ordelin_users ORDER BY name LIMIT 1";

// --- A login: one transaction for the challenge, one for the answer ---
constexpr char ISSUE_CHALLENGE[] =
    "INSERT INTO ordelin_challenges (challenge, user_name, expires_at) VALUES ($1, $2, $3)";
// Takes the challenge out: of any number of checks of one challenge, on any number of
// instances, exactly one finds it.
constexpr char TAKE_CHALLENGE[] =
    "DELETE FROM ordelin_challenges WHERE challenge = $1 RETURNING user_name, expires_at";
// Reads the user's row and holds it until the check commits, so that a lock set by another
// instance meanwhile is either seen here or waits for this check.
constexpr char HOLD_USER[] =
    "UPDATE ordelin_users SET failed_count = failed_count WHERE name = $1"
    " RETURNING wrapped_key, locked, failed_count";
constexpr char CLEAR_FAILURES[] = "UPDATE ordelin_users SET failed_count = 0 WHERE name = $1";
// $2: the failures that lock, or 0 for never.
constexpr char COUNT_FAILURE[] =
    "UPDATE ordelin_users SET failed_count = failed_count + 1,"
    " locked = CASE WHEN $2 > 0 AND failed_count + 1 >= $2 THEN 1 ELSE locked END"
    " WHERE name = $1";
constexpr char START_SESSION[] =
    "INSERT INTO ordelin_sessions (digest, user_name, expires_at) VALUES ($1, $2, $3)";

}  // namespace ordelin::server::sql

#endif  // ORDELIN_SERVER_STATEMENTS_H
