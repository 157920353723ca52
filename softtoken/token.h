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
    std::string user_pin;
    std::optional<std::string> so_pin;  // none: the token has no SO PIN
    uint32_t max_tries = kDefaultMaxTries;
    uint32_t capacity = kDefaultCapacity;
    uint32_t kdf_iterations = kDefaultKdfIterations;
};

// A new token with a fresh random id and no files; nothing when the
// parameters are out of range or the platform's random source or hash fails.
std::optional<TokenImage> NewToken(const TokenParams& params);

// Sets the PIN with a new salt and a full retry counter.
bool SetPin(PinRecord* record, uint32_t max_tries, uint32_t kdf_iterations, std::string_view pin);

enum class PinKind { kUser, kSo };

PinRecord& PinOf(TokenImage& image, PinKind kind);

enum class PinOutcome {
    kAccepted,
    kWrong,
    kLocked,
    kNotSet,
    kNoToken,
    kCorrupt,
    kSwapped,
    kIoError
};

const char* Describe(PinOutcome outcome);

// Checks a PIN against the token in the slot. The retry counter is
// decremented and stored before the PIN is compared; a right PIN restores it,
// and on_success (if any) edits the token in that same write. A locked PIN
// refuses even the right value. With expected, a token with another id
// counts as swapped. *tries_left, if given, receives the counter afterwards.
PinOutcome VerifyPin(Store& store, int slot, const TokenId* expected, PinKind kind,
                     std::string_view pin,
                     const std::function<bool(TokenImage&)>& on_success = nullptr,
                     uint32_t* tries_left = nullptr);

}  // namespace ordelin::softtoken

#endif
