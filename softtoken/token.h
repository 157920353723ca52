// Token operations shared by the library and vzkey: creating a token, and
// the PIN rules (retry counter, lockout, salted hash).
#ifndef ORDELIN_SOFTTOKEN_TOKEN_H
#define ORDELIN_SOFTTOKEN_TOKEN_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "softtoken/image.h"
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

// Checks a PIN against the token in the slot. The retry counter is
// decremented and stored in the try record, on disk, before the PIN is
// compared; a right PIN restores it, and onSuccess (if any) edits the token
// in one write with the restored counter. A locked PIN refuses even the
// right value. With expected, a token with another id counts as swapped.
// *triesLeft, if given, receives the counter afterwards. faults, if given,
// may make a step of the try record's writes fail.
PinOutcome VerifyPin(SlotHold& hold, const TokenId* expected, PinKind kind, std::string_view pin,
                     const std::function<bool(TokenImage&)>& onSuccess = nullptr,
                     uint32_t* triesLeft = nullptr, const TriesFaults& faults = nullptr);

}  // namespace ordelin::softtoken

#endif
