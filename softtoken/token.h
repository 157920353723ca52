// Token operations shared by the library and vzkey: creating a token, and
// the PIN rules (retry counter, lockout, salted hash).
#ifndef ORDELIN_SOFTTOKEN_TOKEN_H
#define ORDELIN_SOFTTOKEN_TOKEN_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "softtoken/image.h"
#include "softtoken/platform.h"
#include "softtoken/store.h"

namespace ordelin::softtoken {

struct TokenParams {
    std::string serial;
    std::string userPin;
    std::optional<std::string> soPin;  // none: the token has no SO PIN
    uint32_t maxTries = DEFAULT_MAX_TRIES;
    uint32_t capacity = DEFAULT_CAPACITY;
    uint32_t kdfIterations = DEFAULT_KDF_ITERATIONS;
};

// A new token with a fresh random id and no files; nothing when the
// parameters are out of range or the platform's random source or hash fails.
std::optional<TokenImage> NewToken(const TokenParams& params);

// Sets the PIN with a new salt and a full retry counter.
bool SetPin(PinRecord* record, uint32_t maxTries, uint32_t kdfIterations, std::string_view pin);

enum class PinKind { User, So };

PinRecord& PinOf(TokenImage& image, PinKind kind);

enum class PinOutcome {
    Accepted,
    Wrong,
    Locked,
    NotSet,
    NoToken,
    Corrupt,
    Swapped,
    Busy,
    Unsafe,
    IoError
};

const char* Describe(PinOutcome outcome);

// A PIN's hash under a PIN record's salt, worked out on a thread of its own
// from Start() on, so that it overlaps with taking the lock and writing the
// spent try. Result() waits for it, and works it out itself when it was
// started on another salt (a guess taken before the lock) or could not be
// started at all. The PIN's bytes must outlive the object.
class PinHash {
public:
    explicit PinHash(std::string_view pin) : m_pin(pin) {}
    PinHash(const PinHash&) = delete;
    PinHash& operator=(const PinHash&) = delete;
    ~PinHash();

    void Start(const std::array<uint8_t, SALT_LENGTH>& salt, uint32_t iterations);
    bool Result(const std::array<uint8_t, SALT_LENGTH>& salt, uint32_t iterations,
                uint8_t (&out)[platform::PIN_HASH_LENGTH]);

private:
    bool Derive(uint8_t (&out)[platform::PIN_HASH_LENGTH]) const;

    std::string_view m_pin;
    std::array<uint8_t, SALT_LENGTH> m_salt{};
    uint32_t m_iterations = 0;
    uint8_t m_hash[platform::PIN_HASH_LENGTH] = {};
    bool m_ok = false;
    std::thread m_thread;
};

// Checks a PIN against the token in the slot. The retry counter is
// decremented and stored in the try record, on disk, before the PIN is
// compared; a right PIN restores it, and onSuccess (if any) edits the token
// in one write with the restored counter. A locked PIN refuses even the
// right value. With expected, a token with another id counts as swapped.
// *triesLeft, if given, receives the counter afterwards.
PinOutcome VerifyPin(SlotHold& hold, const TokenId* expected, PinKind kind, std::string_view pin,
                     const std::function<bool(TokenImage&)>& onSuccess = nullptr,
                     uint32_t* triesLeft = nullptr);

// The same with the PIN's hash perhaps already under way; faults, if given,
// may make a step of the try record's writes fail.
PinOutcome VerifyPin(SlotHold& hold, const TokenId* expected, PinKind kind, PinHash& hash,
                     const std::function<bool(TokenImage&)>& onSuccess, uint32_t* triesLeft,
                     const TriesFaults& faults);

}  // namespace ordelin::softtoken

#endif
