/*
 * Enrols users with their token keys, checks answers to challenges and keeps login sessions, with
 * its lasting state in the database. An enrolment code lets a user store a key, wrapped under the
 * master key; IssueChallenge then gives out a text whose answer CheckAnswer compares with one
 * computed from that key, and a right answer opens a session. Enrolment codes and session tokens
 * are stored as digests. Steps that must hold together run inside one write transaction.
 * Initialise has to have been run on a database before an Authenticator can be constructed over
 * it.
 */
#include "server/authenticator.h"

#include <cctype>
#include <chrono>
#include <stdexcept>

#include "server/answer.h"
#include "server/statements.h"

namespace ordelin::server {
namespace {

// 16 random bytes: 32 hex digits, 128 bits of entropy per challenge.
constexpr std::size_t CHALLENGE_BYTES = 16;
constexpr std::size_t CODE_BYTES = 16;
constexpr std::size_t SESSION_BYTES = 32;
// The decoy key is wrapped under this name, so CheckAnswer has to unwrap it under the same one.
constexpr char DECOY_USER[] = "\x01 no such user";

// Database values arrive as text. One that does not start with a number, or does not fit 64 bits,
// is reported as a database error rather than as a bad argument from the caller.
std::int64_t ToInt(const std::string& text) {
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        throw DatabaseError("unexpected number in the database: " + text);
    }
}

// The positions follow the column order of the SELECTs in ListUsers and FindUser; change all three
// together.
UserRecord ToUser(const SqlRow& row) {
    UserRecord user;
    user.user = row.at(0);
    user.serial = row.at(1);
    user.createdAt = ToInt(row.at(2));
    user.failedCount = static_cast<int>(ToInt(row.at(3)));
    user.locked = ToInt(row.at(4)) != 0;
    return user;
}

// The name every entry point works with; names that cannot be a user's match nobody.
std::string Normal(const std::string& user) {
    auto normal = NormalUserName(user);
    if (!normal) throw std::invalid_argument("not a valid user name");
    return *normal;
}

// Codes are printed in upper case; the digest is of that form, whatever case was typed.
std::string CodeDigest(std::string code) {
    for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return Sha256Hex(code);
}

std::vector<std::string> SchemaStatements() {
    return {std::begin(sql::SCHEMA), std::end(sql::SCHEMA)};
}

// The key check; throws StartupError when the master key is not the database's.
void CheckMasterKey(Database& db, const MasterKey& masterKey) {
    const auto rows = db.Run(sql::KEY_CHECK);
    // A missing check value counts as a mismatch, so a database without one is refused too.
    if (rows.empty() || rows[0].at(0) != masterKey.CheckValue()) {
        throw StartupError("the master key is not the one this database was created with");
    }
    // A database whose check value was copied over: the keys themselves must unwrap too.
    const auto sample = db.Run(sql::SAMPLE_USER);
    // The sample row holds the name first and the wrapped key second. With no user enrolled there
    // is nothing to try, and the check value alone decides.
    if (!sample.empty() && !masterKey.Unwrap(sample[0].at(1), sample[0].at(0))) {
        throw StartupError("the master key does not unwrap the enrolled keys");
    }
}

}  // namespace

const char* ToString(CheckResult result) {
    switch (result) {
        case CheckResult::Accepted:
            return "accepted";
        case CheckResult::WrongAnswer:
            return "wrong_answer";
        case CheckResult::UnknownUser:
            return "unknown_user";
        case CheckResult::UnknownChallenge:
            return "unknown_challenge";
        case CheckResult::ExpiredChallenge:
            return "expired_challenge";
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

bool ValidSerial(const std::string& serial) {
    if (serial.empty() || serial.size() > 64) return false;
    for (char c : serial) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned they fail the second. Either way printable ASCII is what remains.
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

bool ValidHexKey(const std::string& keyHex) {
    return keyHex.size() == 2 * TOKEN_KEY_BYTES && HexToBytes(keyHex).has_value();
}

void Authenticator::Initialise(Database& db, const MasterKey& masterKey) {
    db.CreateSchema(SchemaStatements());
    db.Run(sql::STORE_KEY_CHECK, {masterKey.CheckValue()});
    // Reading the value back means that a database still holding another master key's check value
    // ends in a StartupError here.
    CheckMasterKey(db, masterKey);
}

Authenticator::Authenticator(Database& db, MasterKey masterKey, Settings settings, Clock clock)
    : m_db(db),
      m_masterKey(std::move(masterKey)),
      m_settings(std::move(settings)),
      m_clock(std::move(clock)) {
    std::vector<SqlRow> present;
    try {
        present = m_db.Run(sql::SCHEMA_PRESENT);
    } catch (const DatabaseError& e) {
        // Only a missing table means "not initialised"; an unreachable database says so.
        const std::string text = e.what();
        if (text.find("no such table") == std::string::npos &&
            text.find("does not exist") == std::string::npos) {
            throw;
        }
    }
    // An empty result also stands for the missing-table error caught above, so both forms of an
    // uninitialised database get the same message.
    if (present.empty() || present[0].at(0) == "0") {
        throw StartupError("the database is not initialised; run ordelin-server init");
    }
    // This comes after the presence test: run earlier, it would create the tables in an
    // uninitialised database and hide that init was never run.
    m_db.CreateSchema(SchemaStatements());
    CheckMasterKey(m_db, m_masterKey);
    // Wrapped once here, the decoy gives CheckAnswer a key to work with when the user is unknown.
    m_decoyWrappedKey = m_masterKey.Wrap(SecureBytes(TOKEN_KEY_BYTES, 0x5A), DECOY_USER);
}

std::string Authenticator::CreateEnrolmentCode(const std::string& user, std::int64_t seconds) {
    const std::string name = Normal(user);
    if (seconds <= 0) throw std::invalid_argument("the code must live at least a second");
    // Only the digest is stored, so the returned code cannot be recovered later. CodeDigest folds
    // typed codes to upper case, so the code must be generated in upper case for its digest to be
    // found again.
    const std::string code = RandomHex(CODE_BYTES);
    m_db.Run(
        "INSERT INTO ordelin_enrolment_codes (digest, user_name, expires_at)"
        " VALUES ($1, $2, $3)",
        {Sha256Hex(code), name, m_clock() + seconds});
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
    const auto name = NormalUserName(user);
    // A name that cannot be valid is answered like one that is not enrolled, where Normal would
    // throw.
    if (!name) return std::nullopt;
    const auto rows = m_db.Run(
        "SELECT name, serial, created_at, failed_count, locked FROM ordelin_users"
        " WHERE name = $1",
        {*name});
    if (rows.empty()) return std::nullopt;
    return ToUser(rows[0]);
}

bool Authenticator::Lock(const std::string& user) {
    const auto name = NormalUserName(user);
    // RETURNING yields a row for an updated user, so an empty result means nobody had that name.
    // Locking a user who is locked already still gives true.
    return name && !m_db.Run(
                            "UPDATE ordelin_users SET locked = 1 WHERE name = $1"
                            " RETURNING name",
                            {*name})
                        .empty();
}

bool Authenticator::Unlock(const std::string& user) {
    const auto name = NormalUserName(user);
    // The failure count is zeroed along with the flag, so counting starts afresh after an unlock.
    return name && !m_db.Run(
                            "UPDATE ordelin_users SET failed_count = 0, locked = 0"
                            " WHERE name = $1 RETURNING name",
                            {*name})
                        .empty();
}

bool Authenticator::Remove(const std::string& user) {
    const auto name = NormalUserName(user);
    if (!name) return false;
    bool removed = false;
    // One transaction keeps the user, sessions and challenges in step. The last two deletes run
    // even when no user row was found, which clears leftovers under that name; the return value
    // speaks of the user row alone.
    m_db.Transact(Access::Write, [&](Statements& s) {
        removed =
            !s.Run("DELETE FROM ordelin_users WHERE name = $1 RETURNING name", {*name}).empty();
        s.Run("DELETE FROM ordelin_sessions WHERE user_name = $1", {*name});
        s.Run("DELETE FROM ordelin_challenges WHERE user_name = $1", {*name});
    });
    return removed;
}

void Authenticator::CountCodeFailure(Statements& statements, const std::string& digest) {
    // The first failure inserts a tally of 1 and later ones add 1; RETURNING gives the new count
    // in the same statement. It runs in the caller's transaction, together with the lookup that
    // found the code.
    const auto tries = statements.Run(
        "INSERT INTO ordelin_code_failures (digest, tries) VALUES ($1, 1)"
        " ON CONFLICT (digest) DO UPDATE SET tries = ordelin_code_failures.tries + 1"
        " RETURNING tries",
        {digest});
    if (!tries.empty() && ToInt(tries[0].at(0)) >= CODE_TRIES) {
        // At the limit the code itself is deleted, so even the right user can no longer enrol with
        // it, and its tally goes too.
        statements.Run("DELETE FROM ordelin_enrolment_codes WHERE digest = $1", {digest});
        statements.Run("DELETE FROM ordelin_code_failures WHERE digest = $1", {digest});
    }
}

bool Authenticator::EnrolmentCodeValid(const std::string& code, const std::string& user) {
    const auto name = NormalUserName(user);
    const std::string digest = CodeDigest(code);
    bool valid = false;
    // This needs write access although it looks like a query, because a wrong name is counted. The
    // code itself is not used up by a successful check.
    m_db.Transact(Access::Write, [&](Statements& s) {
        const auto rows =
            s.Run("SELECT user_name, expires_at FROM ordelin_enrolment_codes WHERE digest = $1",
                  {digest});
        // A code is dead from its expiry second on: one that expires at 1000 is refused when the
        // clock reads 1000. Unknown and expired codes leave no tally.
        if (rows.empty() || ToInt(rows[0].at(1)) <= m_clock()) return;
        if (!name || rows[0].at(0) != *name) {
            CountCodeFailure(s, digest);
            return;
        }
        valid = true;
    });
    return valid;
}

EnrolResult Authenticator::Enrol(const std::string& code, const std::string& user,
                                 const std::string& serial, const std::string& keyHex) {
    const auto name = NormalUserName(user);
    if (!name || !ValidSerial(serial) || !ValidHexKey(keyHex)) return EnrolResult::BadInput;
    const std::string digest = CodeDigest(code);
    std::optional<SecureBytes> key = HexToBytes(keyHex);
    // ValidHexKey has already shown that the digits decode, so key holds a value. The name goes
    // into the wrapping, and CheckAnswer must unwrap with the same one. This is done before the
    // transaction to keep the write lock short.
    const std::string wrapped = m_masterKey.Wrap(*key, *name);
    // This result stands for both an unknown code and one made out to another user, so the caller
    // cannot tell them apart.
    EnrolResult result = EnrolResult::BadCode;
    m_db.Transact(Access::Write, [&](Statements& s) {
        const auto rows =
            s.Run("SELECT user_name FROM ordelin_enrolment_codes WHERE digest = $1", {digest});
        if (rows.empty()) return;
        if (rows[0].at(0) != *name) {
            CountCodeFailure(s, digest);
            return;
        }
        // Taking the code out is the one step that decides: two enrolments with one code at
        // once find it only once.
        const auto taken = s.Run(
            "DELETE FROM ordelin_enrolment_codes WHERE digest = $1 RETURNING expires_at", {digest});
        s.Run("DELETE FROM ordelin_code_failures WHERE digest = $1", {digest});
        if (taken.empty()) return;
        // An expired code has been deleted by now as well, so trying it again gives BadCode
        // instead of ExpiredCode.
        if (ToInt(taken[0].at(0)) <= m_clock()) {
            result = EnrolResult::ExpiredCode;
            return;
        }
        // Enrolling an existing name replaces its serial and key and lifts any lock, so a new
        // token starts with no failures.
        s.Run(
            "INSERT INTO ordelin_users (name, serial, wrapped_key, created_at, failed_count,"
            " locked) VALUES ($1, $2, $3, $4, 0, 0)"
            " ON CONFLICT (name) DO UPDATE SET serial = excluded.serial,"
            " wrapped_key = excluded.wrapped_key, created_at = excluded.created_at,"
            " failed_count = 0, locked = 0",
            {*name, serial, wrapped, m_clock()});
        // Sessions opened with the previous token end when the new one takes over.
        s.Run("DELETE FROM ordelin_sessions WHERE user_name = $1", {*name});
        result = EnrolResult::Enrolled;
    });
    return result;
}

std::string Authenticator::IssueChallenge(const std::string& user) {
    const std::string name = Normal(user);
    const std::string challenge = RandomHex(CHALLENGE_BYTES);
    // No check is made that the user exists; CheckAnswer deals with that. At clock 1000 with a
    // lifetime of 60 seconds, the challenge is refused from 1060 on.
    m_db.Run(sql::ISSUE_CHALLENGE, {challenge, name, m_clock() + m_settings.challengeSeconds});
    return challenge;
}

bool Authenticator::ProofMatches(const SecureBytes& key, const std::string& challenge,
                                 const Proof& proof) const {
    // A site proof is tried against each configured origin; any other kind is compared with the
    // triple DES answer, which carries no origin.
    if (proof.kind == Proof::Kind::Site) {
        return SiteAnswerMatches(key, m_settings.origins, challenge, proof.value);
    }
    return AnswerMatches(ExpectedAnswer(key, challenge), proof.value);
}

LoginOutcome Authenticator::CheckAnswer(const std::string& user, const std::string& challenge,
                                        const Proof& proof) {
    LoginOutcome outcome;
    const auto name = NormalUserName(user);
    if (!name) return outcome;
    outcome.user = *name;
    // The clock is read once, so the challenge's expiry and the new session's end are measured
    // from the same moment.
    const std::int64_t now = m_clock();
    const std::string session = RandomHex(SESSION_BYTES);
    const std::string sessionDigest = Sha256Hex(session);  // outside the write lock
    m_db.Transact(Access::Write, [&](Statements& s) {
        outcome.result = CheckResult::UnknownChallenge;
        const auto taken = s.Run(sql::TAKE_CHALLENGE, {challenge});
        // A challenge that is not there and one issued to another user give the same result.
        if (taken.empty() || taken[0].at(0) != *name) return;
        if (ToInt(taken[0].at(1)) <= now) {
            outcome.result = CheckResult::ExpiredChallenge;
            return;
        }
        const auto rows = s.Run(sql::HOLD_USER, {*name});
        const bool known = !rows.empty();
        // An unknown user takes the same path with the decoy key, including the proof comparison
        // below, so that the work done does not give away who is enrolled.
        std::optional<SecureBytes> key = known ? m_masterKey.Unwrap(rows[0].at(0), *name)
                                               : m_masterKey.Unwrap(m_decoyWrappedKey, DECOY_USER);
        if (!key) throw DatabaseError("an enrolled key does not unwrap under the master key");
        const bool right = ProofMatches(*key, challenge, proof);
        if (!known) {
            outcome.result = CheckResult::UnknownUser;
        } else if (!right) {
            s.Run(sql::COUNT_FAILURE, {*name, static_cast<std::int64_t>(m_settings.lockAfter)});
            outcome.result = CheckResult::WrongAnswer;
        } else if (ToInt(rows[0].at(1)) != 0) {
            outcome.result = CheckResult::Locked;
        } else {
            // The count is cleared only when it is not zero, which saves a write on an ordinary
            // login.
            if (ToInt(rows[0].at(2)) != 0) s.Run(sql::CLEAR_FAILURES, {*name});
            s.Run(sql::START_SESSION, {sessionDigest, *name, now + m_settings.sessionSeconds});
            outcome.result = CheckResult::Accepted;
        }
    });
    // The token leaves this method only after the transaction has returned; the database received
    // just its digest.
    if (outcome.result == CheckResult::Accepted) outcome.sessionToken = session;
    return outcome;
}

// No proof is asked for here, so the caller must already have established who the user is. An
// invalid name throws.
std::string Authenticator::StartSession(const std::string& user) {
    const std::string token = RandomHex(SESSION_BYTES);
    m_db.Run(sql::START_SESSION,
             {Sha256Hex(token), Normal(user), m_clock() + m_settings.sessionSeconds});
    return token;
}

std::optional<std::string> Authenticator::SessionUser(const std::string& token) {
    const auto rows = m_db.Run(
        "SELECT user_name, expires_at FROM ordelin_sessions WHERE digest = $1", {Sha256Hex(token)});
    // An expired session is treated as absent, but its row stays until PurgeExpired removes it.
    if (rows.empty() || ToInt(rows[0].at(1)) <= m_clock()) return std::nullopt;
    return rows[0].at(0);
}

void Authenticator::EndSession(const std::string& token) {
    m_db.Run("DELETE FROM ordelin_sessions WHERE digest = $1", {Sha256Hex(token)});
}

void Authenticator::PurgeExpired() {
    const std::int64_t now = m_clock();
    m_db.Transact(Access::Write, [now](Statements& s) {
        s.Run("DELETE FROM ordelin_challenges WHERE expires_at <= $1", {now});
        s.Run("DELETE FROM ordelin_enrolment_codes WHERE expires_at <= $1", {now});
        // This must follow the delete of expired codes, so that their tallies lose their code and
        // go in the same pass.
        s.Run(
            "DELETE FROM ordelin_code_failures WHERE digest NOT IN"
            " (SELECT digest FROM ordelin_enrolment_codes)");
        s.Run("DELETE FROM ordelin_sessions WHERE expires_at <= $1", {now});
    });
}

// The rows are ignored: what matters is whether the query runs, and a database error passes on to
// the caller.
void Authenticator::CheckHealth() { m_db.Run(sql::KEY_CHECK); }

}  // namespace ordelin::server
