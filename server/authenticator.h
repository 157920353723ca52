// The page's server side of a token login: enrolment records, one-time enrolment codes,
// challenges, answer checks, and sessions, over one Database.
#ifndef ORDELIN_SERVER_AUTHENTICATOR_H
#define ORDELIN_SERVER_AUTHENTICATOR_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/database.h"
#include "server/secrets.h"
#include "server/user_name.h"

namespace ordelin::server {

struct Settings {
    std::int64_t challengeSeconds = 120;
    // Wrong answers in a row that lock a user; 0 never locks. An online guess at a 168-bit
    // key is hopeless, so a lock by failures only hands strangers a way to lock users out.
    int lockAfter = 0;
    std::int64_t sessionSeconds = 8 * 3600;
    std::int64_t codeSeconds = 900;
    // Origins a site-bound answer may be bound to.
    std::vector<std::string> origins;
};

enum class CheckResult {
    Accepted,
    WrongAnswer,
    UnknownUser,
    // Never issued, already used, or issued to another user: a used challenge is gone, so
    // these cannot be told apart, and nothing is gained by telling them apart.
    UnknownChallenge,
    ExpiredChallenge,
    // Told only to a right answer.
    Locked,
};
const char* ToString(CheckResult result);

// How the token answered: Web3DesCrypt of the challenge, or the site-bound answer.
struct Proof {
    enum class Kind { Plain, Site };
    Kind kind = Kind::Plain;
    std::string value;
};

struct LoginOutcome {
    CheckResult result = CheckResult::UnknownChallenge;
    std::string user;          // the normal form of the name
    std::string sessionToken;  // when accepted
};

enum class EnrolResult { Enrolled, BadCode, ExpiredCode, BadInput };

struct UserRecord {
    std::string user;
    std::string serial;
    std::int64_t createdAt = 0;
    int failedCount = 0;
    bool locked = false;
};

// Seconds since the epoch; tests substitute their own.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemClock();

// The rules every entry point applies to outside input (user names: see user_name.h).
bool ValidSerial(const std::string& serial);  // 1-64 printable ASCII characters
bool ValidHexKey(const std::string& keyHex);  // 48 hex digits

// Tries of a live enrolment code with another user name before the code is spent.
constexpr int CODE_TRIES = 3;

class Authenticator {
public:
    // Creates the tables and records the master key's check value, or checks it when the
    // database has one. Throws StartupError when the key is not the database's.
    static void Initialise(Database& db, const MasterKey& masterKey);

    // Opens an initialised database: adds tables a newer version keeps, then checks that
    // the master key is the database's (its check value, and an enrolled key must unwrap).
    // Throws StartupError when the database is not initialised or the key does not fit.
    Authenticator(Database& db, MasterKey masterKey, Settings settings = {},
                  Clock clock = SystemClock);

    // --- Administration ---
    // A one-time code (returned once, kept only as a digest) that lets its holder enrol a
    // token for user within seconds.
    std::string CreateEnrolmentCode(const std::string& user, std::int64_t seconds);
    std::vector<UserRecord> ListUsers();
    bool Lock(const std::string& user);
    bool Unlock(const std::string& user);
    bool Remove(const std::string& user);  // also ends the user's sessions
    std::optional<UserRecord> FindUser(const std::string& user);

    // --- Enrolment ---
    // Whether code (hex, either case) is a live enrolment code for user, without using it
    // up. A live code sent with another user name counts as a failed try of it.
    bool EnrolmentCodeValid(const std::string& code, const std::string& user);
    // Uses the code up and stores (or replaces) user's token: its serial and the key from
    // WebRegisterKey as 48 hex digits. Sessions begun with the token it replaces end.
    EnrolResult Enrol(const std::string& code, const std::string& user, const std::string& serial,
                      const std::string& keyHex);

    // --- Login ---
    // A fresh challenge for user, enrolled or not: the text the page hands to the token.
    std::string IssueChallenge(const std::string& user);
    // Checks the token's answer in one transaction, and starts a session when it is
    // right. The challenge is used up whatever the outcome. An unknown user costs the same
    // work as a wrong answer.
    LoginOutcome CheckAnswer(const std::string& user, const std::string& challenge,
                             const Proof& proof);

    // --- Sessions ---
    std::string StartSession(const std::string& user);
    std::optional<std::string> SessionUser(const std::string& token);
    void EndSession(const std::string& token);

    // Drops expired challenges, codes and sessions.
    void PurgeExpired();
    // Reads the database; throws DatabaseError when it cannot.
    void CheckHealth();

    const Settings& GetSettings() const { return m_settings; }

private:
    // Counts a try of a live code with another name; spends it after CODE_TRIES.
    void CountCodeFailure(Statements& statements, const std::string& digest);
    bool ProofMatches(const SecureBytes& key, const std::string& challenge,
                      const Proof& proof) const;

    Database& m_db;
    MasterKey m_masterKey;
    Settings m_settings;
    Clock m_clock;
    // Checked in place of an unknown user's key, so that the two take the same work.
    std::string m_decoyWrappedKey;
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_AUTHENTICATOR_H
