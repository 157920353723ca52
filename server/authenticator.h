// The page's server side of a token login: enrolment records, one-time enrolment codes,
// challenges, answer checks with lockout, and sessions, over one Database.
#ifndef ORDELIN_SERVER_AUTHENTICATOR_H
#define ORDELIN_SERVER_AUTHENTICATOR_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/database.h"
#include "server/secrets.h"

namespace ordelin::server {

struct Settings {
    std::int64_t challengeSeconds = 120;
    int maxFailures = 5;
    std::int64_t sessionSeconds = 8 * 3600;
};

enum class CheckResult {
    Accepted,
    WrongAnswer,
    // Never issued, already used, or issued to another user: a used challenge is gone, so
    // these cannot be told apart, and nothing is gained by telling them apart.
    UnknownChallenge,
    ExpiredChallenge,
    UnknownUser,
    Locked,
};
const char* ToString(CheckResult result);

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

// The rules every entry point applies to outside input.
bool ValidUserName(const std::string& user);  // 1-64 bytes of UTF-8, no control characters
bool ValidSerial(const std::string& serial);  // 1-64 printable ASCII characters
bool ValidHexKey(const std::string& keyHex);  // 48 hex digits

class Authenticator {
public:
    // Creates the tables if needed, then checks that the master key is the database's: its
    // check value must match (the first start stores it) and an enrolled key must unwrap.
    // Throws StartupError when it is not.
    Authenticator(Database& db, MasterKey masterKey, Settings settings = {},
                  Clock clock = SystemClock);

    // --- Administration ---
    // A one-time code (returned once, kept only as a digest) that lets its holder enrol a
    // token for user within seconds.
    std::string CreateEnrolmentCode(const std::string& user, std::int64_t seconds);
    std::vector<UserRecord> ListUsers();
    bool Unlock(const std::string& user);
    bool Remove(const std::string& user);  // also ends the user's sessions
    std::optional<UserRecord> FindUser(const std::string& user);

    // --- Enrolment ---
    // Whether code is a live enrolment code for user, without using it up.
    bool EnrolmentCodeValid(const std::string& code, const std::string& user);
    // Uses the code up and stores (or replaces) user's token: its serial and the key from
    // WebRegisterKey as 48 hex digits.
    EnrolResult Enrol(const std::string& code, const std::string& user, const std::string& serial,
                      const std::string& keyHex);

    // --- Login ---
    // A fresh challenge for user: the text the page hands to Web3DesCrypt.
    std::string IssueChallenge(const std::string& user);
    // Checks the token's answer; the challenge is used up whatever the outcome.
    CheckResult CheckAnswer(const std::string& user, const std::string& challenge,
                            const std::string& answer);

    // --- Sessions ---
    std::string StartSession(const std::string& user);
    std::optional<std::string> SessionUser(const std::string& token);
    void EndSession(const std::string& token);

    // Drops expired challenges, codes and sessions.
    void PurgeExpired();

    const Settings& GetSettings() const { return m_settings; }

private:
    Database& m_db;
    MasterKey m_masterKey;
    Settings m_settings;
    Clock m_clock;
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_AUTHENTICATOR_H
