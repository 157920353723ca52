#include "server/authenticator.h"

#include <chrono>
#include <stdexcept>

#include "server/answer.h"

namespace ordelin::server {
namespace {

// Every table, in SQL that SQLite and PostgreSQL both accept. Times are seconds since the
// epoch; flags are 0 or 1 so that both read them the same way.
const std::vector<std::string> SCHEMA = {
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
    "CREATE TABLE IF NOT EXISTS ordelin_sessions ("
    " digest TEXT PRIMARY KEY, user_name TEXT NOT NULL, expires_at BIGINT NOT NULL)",
};

// 16 random bytes: 32 hex digits, 128 bits of entropy per challenge.
constexpr std::size_t CHALLENGE_BYTES = 16;
constexpr std::size_t CODE_BYTES = 16;
constexpr std::size_t SESSION_BYTES = 32;

std::int64_t ToInt(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        throw DatabaseError("unexpected number in the database: " + text);
    }
}

UserRecord ToUser(const SqlRow& row) {
    UserRecord user;
    user.user = row.at(0);
    user.serial = row.at(1);
    user.createdAt = ToInt(row.at(2));
    user.failedCount = static_cast<int>(ToInt(row.at(3)));
    user.locked = ToInt(row.at(4)) != 0;
    return user;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is malformed,
// overlong, a surrogate or beyond U+10FFFF.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&text](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        point = point << 6 | (byte(i + k) & 0x3F);
    }
    static const std::uint32_t MINIMUM[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < MINIMUM[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

const char* ToString(CheckResult result) {
    switch (result) {
        case CheckResult::Accepted:
            return "accepted";
        case CheckResult::WrongAnswer:
            return "wrong_answer";
        case CheckResult::UnknownChallenge:
            return "unknown_challenge";
        case CheckResult::ExpiredChallenge:
            return "expired_challenge";
        case CheckResult::UnknownUser:
            return "unknown_user";
        case CheckResult::Locked:
            return "locked";
    }
    return "unknown";
}

std::int64_t SystemClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool ValidUserName(const std::string& user) {
    if (user.empty() || user.size() > 64) return false;
    for (std::size_t i = 0; i < user.size();) {
        const auto c = static_cast<unsigned char>(user[i]);
        if (c < 0x20 || c == 0x7F) return false;
        const std::size_t length = Utf8Length(user, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

bool ValidSerial(const std::string& serial) {
    if (serial.empty() || serial.size() > 64) return false;
    for (char c : serial) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool ValidHexKey(const std::string& keyHex) {
    return keyHex.size() == 2 * TOKEN_KEY_BYTES && HexToBytes(keyHex).has_value();
}

Authenticator::Authenticator(Database& db, MasterKey masterKey, Settings settings, Clock clock)
    : m_db(db), m_masterKey(std::move(masterKey)), m_settings(settings), m_clock(std::move(clock)) {
    m_db.CreateSchema(SCHEMA);
    const std::string check = m_masterKey.CheckValue();
    m_db.Run(
        "INSERT INTO ordelin_meta (name, value) VALUES ('master_key_check', $1)"
        " ON CONFLICT (name) DO NOTHING",
        {check});
    const auto rows = m_db.Run("SELECT value FROM ordelin_meta WHERE name = 'master_key_check'");
    if (rows.empty() || rows[0].at(0) != check) {
        throw StartupError("the master key is not the one this database was created with");
    }
    // A database whose check value was copied over: the keys themselves must unwrap too.
    const auto sample =
        m_db.Run("SELECT name, wrapped_key FROM ordelin_users ORDER BY name LIMIT 1");
    if (!sample.empty() && !m_masterKey.Unwrap(sample[0].at(1), sample[0].at(0))) {
        throw StartupError("the master key does not unwrap the enrolled keys");
    }
}

std::string Authenticator::CreateEnrolmentCode(const std::string& user, std::int64_t seconds) {
    if (!ValidUserName(user)) throw std::invalid_argument("not a valid user name");
    if (seconds <= 0) throw std::invalid_argument("the code must live at least a second");
    const std::string code = RandomHex(CODE_BYTES);
    m_db.Run(
        "INSERT INTO ordelin_enrolment_codes (digest, user_name, expires_at)"
        " VALUES ($1, $2, $3)",
        {Sha256Hex(code), user, m_clock() + seconds});
    return code;
}

std::vector<UserRecord> Authenticator::ListUsers() {
    std::vector<UserRecord> users;
    for (const SqlRow& row :
         m_db.Run("SELECT name, serial, created_at, failed_count, locked FROM ordelin_users"
                  " ORDER BY name")) {
        users.push_back(ToUser(row));
    }
    return users;
}

std::optional<UserRecord> Authenticator::FindUser(const std::string& user) {
    const auto rows = m_db.Run(
        "SELECT name, serial, created_at, failed_count, locked FROM ordelin_users"
        " WHERE name = $1",
        {user});
    if (rows.empty()) return std::nullopt;
    return ToUser(rows[0]);
}

bool Authenticator::Unlock(const std::string& user) {
    return !m_db.Run(
                    "UPDATE ordelin_users SET failed_count = 0, locked = 0 WHERE name = $1"
                    " RETURNING name",
                    {user})
                .empty();
}

bool Authenticator::Remove(const std::string& user) {
    const bool removed =
        !m_db.Run("DELETE FROM ordelin_users WHERE name = $1 RETURNING name", {user}).empty();
    m_db.Run("DELETE FROM ordelin_sessions WHERE user_name = $1", {user});
    m_db.Run("DELETE FROM ordelin_challenges WHERE user_name = $1", {user});
    return removed;
}

bool Authenticator::EnrolmentCodeValid(const std::string& code, const std::string& user) {
    const auto rows =
        m_db.Run("SELECT user_name, expires_at FROM ordelin_enrolment_codes WHERE digest = $1",
                 {Sha256Hex(code)});
    return !rows.empty() && rows[0].at(0) == user && ToInt(rows[0].at(1)) > m_clock();
}

EnrolResult Authenticator::Enrol(const std::string& code, const std::string& user,
                                 const std::string& serial, const std::string& keyHex) {
    if (!ValidUserName(user) || !ValidSerial(serial) || !ValidHexKey(keyHex)) {
        return EnrolResult::BadInput;
    }
    // Taking the code out is the one step that decides: two enrolments with one code at
    // once find it only once.
    const auto rows = m_db.Run(
        "DELETE FROM ordelin_enrolment_codes WHERE digest = $1"
        " RETURNING user_name, expires_at",
        {Sha256Hex(code)});
    if (rows.empty() || rows[0].at(0) != user) return EnrolResult::BadCode;
    if (ToInt(rows[0].at(1)) <= m_clock()) return EnrolResult::ExpiredCode;
    std::optional<SecureBytes> key = HexToBytes(keyHex);
    m_db.Run(
        "INSERT INTO ordelin_users (name, serial, wrapped_key, created_at, failed_count,"
        " locked) VALUES ($1, $2, $3, $4, 0, 0)"
        " ON CONFLICT (name) DO UPDATE SET serial = excluded.serial,"
        " wrapped_key = excluded.wrapped_key, created_at = excluded.created_at,"
        " failed_count = 0, locked = 0",
        {user, serial, m_masterKey.Wrap(*key, user), m_clock()});
    // Sessions of the token this one replaces end with it.
    m_db.Run("DELETE FROM ordelin_sessions WHERE user_name = $1", {user});
    return EnrolResult::Enrolled;
}

std::string Authenticator::IssueChallenge(const std::string& user) {
    if (!ValidUserName(user)) throw std::invalid_argument("not a valid user name");
    // Issued whether or not the user is enrolled, so that asking for one tells nobody which
    // users exist.
    const std::string challenge = RandomHex(CHALLENGE_BYTES);
    m_db.Run(
        "INSERT INTO ordelin_challenges (challenge, user_name, expires_at)"
        " VALUES ($1, $2, $3)",
        {challenge, user, m_clock() + m_settings.challengeSeconds});
    return challenge;
}

CheckResult Authenticator::CheckAnswer(const std::string& user, const std::string& challenge,
                                       const std::string& answer) {
    // One atomic statement takes the challenge out: of any number of checks of one challenge,
    // on any number of instances, exactly one finds it.
    const auto taken = m_db.Run(
        "DELETE FROM ordelin_challenges WHERE challenge = $1"
        " RETURNING user_name, expires_at",
        {challenge});
    if (taken.empty() || taken[0].at(0) != user) return CheckResult::UnknownChallenge;
    if (ToInt(taken[0].at(1)) <= m_clock()) return CheckResult::ExpiredChallenge;

    const auto rows =
        m_db.Run("SELECT wrapped_key, locked FROM ordelin_users WHERE name = $1", {user});
    if (rows.empty()) return CheckResult::UnknownUser;
    if (ToInt(rows[0].at(1)) != 0) return CheckResult::Locked;
    std::optional<SecureBytes> key = m_masterKey.Unwrap(rows[0].at(0), user);
    if (!key) throw DatabaseError("an enrolled key does not unwrap under the master key");

    if (AnswerMatches(ExpectedAnswer(*key, challenge), answer)) {
        // Locked in between by wrong answers at another instance: the lock wins.
        const auto reset = m_db.Run(
            "UPDATE ordelin_users SET failed_count = 0"
            " WHERE name = $1 AND locked = 0 RETURNING name",
            {user});
        return reset.empty() ? CheckResult::Locked : CheckResult::Accepted;
    }
    m_db.Run(
        "UPDATE ordelin_users SET failed_count = failed_count + 1,"
        " locked = CASE WHEN failed_count + 1 >= $2 THEN 1 ELSE locked END"
        " WHERE name = $1",
        {user, static_cast<std::int64_t>(m_settings.maxFailures)});
    return CheckResult::WrongAnswer;
}

std::string Authenticator::StartSession(const std::string& user) {
    const std::string token = RandomHex(SESSION_BYTES);
    m_db.Run("INSERT INTO ordelin_sessions (digest, user_name, expires_at) VALUES ($1, $2, $3)",
             {Sha256Hex(token), user, m_clock() + m_settings.sessionSeconds});
    return token;
}

std::optional<std::string> Authenticator::SessionUser(const std::string& token) {
    const auto rows = m_db.Run(
        "SELECT user_name, expires_at FROM ordelin_sessions WHERE digest = $1", {Sha256Hex(token)});
    if (rows.empty() || ToInt(rows[0].at(1)) <= m_clock()) return std::nullopt;
    return rows[0].at(0);
}

void Authenticator::EndSession(const std::string& token) {
    m_db.Run("DELETE FROM ordelin_sessions WHERE digest = $1", {Sha256Hex(token)});
}

void Authenticator::PurgeExpired() {
    const std::int64_t now = m_clock();
    m_db.Run("DELETE FROM ordelin_challenges WHERE expires_at <= $1", {now});
    m_db.Run("DELETE FROM ordelin_enrolment_codes WHERE expires_at <= $1", {now});
    m_db.Run("DELETE FROM ordelin_sessions WHERE expires_at <= $1", {now});
}

}  // namespace ordelin::server
