#include "softtoken/token.h"

#include "softtoken/platform.h"

namespace ordelin::softtoken {
namespace {

bool SameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
    uint8_t diff = 0;  // constant time: no early exit on the first difference
    for (size_t i = 0; i < n; ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

PinOutcome FromStore(StoreStatus status) {
    switch (status) {
        case StoreStatus::kNoToken:
            return PinOutcome::kNoToken;
        case StoreStatus::kCorrupt:
            return PinOutcome::kCorrupt;
        default:
            return PinOutcome::kIoError;
    }
}

}  // namespace

PinRecord& PinOf(TokenImage& image, PinKind kind) {
    return kind == PinKind::kUser ? image.user_pin : image.so_pin;
}

const char* Describe(PinOutcome outcome) {
    switch (outcome) {
        case PinOutcome::kAccepted:
            return "PIN accepted";
        case PinOutcome::kWrong:
            return "wrong PIN";
        case PinOutcome::kLocked:
            return "PIN locked";
        case PinOutcome::kNotSet:
            return "PIN not set";
        case PinOutcome::kNoToken:
            return "no token";
        case PinOutcome::kCorrupt:
            return "corrupt image";
        case PinOutcome::kSwapped:
            return "another token was inserted";
        case PinOutcome::kIoError:
            return "store error";
    }
    return "unknown";
}

bool SetPin(PinRecord* record, uint32_t max_tries, uint32_t kdf_iterations, std::string_view pin) {
    PinRecord fresh;
    fresh.set = true;
    fresh.max_tries = max_tries;
    fresh.tries_left = max_tries;
    uint8_t hash[platform::kPinHashLength];
    if (!platform::RandomBytes(fresh.salt.data(), fresh.salt.size()) ||
        !platform::DerivePinHash(pin, fresh.salt.data(), fresh.salt.size(), kdf_iterations, hash))
        return false;
    std::copy(hash, hash + sizeof hash, fresh.hash.begin());
    SecureWipe(hash, sizeof hash);
    *record = fresh;
    return true;
}

std::optional<TokenImage> NewToken(const TokenParams& params) {
    if (params.serial.size() > kMaxSerialLength || params.max_tries > kMaxTriesLimit ||
        params.capacity > kMaxCapacity || params.kdf_iterations < kMinKdfIterations ||
        params.kdf_iterations > kMaxKdfIterations)
        return std::nullopt;
    TokenImage image;
    image.serial = params.serial;
    image.capacity = params.capacity;
    image.kdf_iterations = params.kdf_iterations;
    if (!platform::RandomBytes(image.token_id.data(), image.token_id.size()) ||
        !SetPin(&image.user_pin, params.max_tries, params.kdf_iterations, params.user_pin))
        return std::nullopt;
    if (params.so_pin &&
        !SetPin(&image.so_pin, params.max_tries, params.kdf_iterations, *params.so_pin))
        return std::nullopt;
    return image;
}

PinOutcome VerifyPin(Store& store, int slot, const TokenId* expected, PinKind kind,
                     std::string_view pin, const std::function<bool(TokenImage&)>& on_success,
                     uint32_t* tries_left) {
    // Step 1, under the lock: refuse a locked PIN, else spend one try and store it.
    PinOutcome refusal = PinOutcome::kAccepted;
    PinRecord record;
    uint32_t iterations = 0;
    uint32_t left = 0;
    StoreStatus status = store.Update(slot, [&](TokenImage& image) {
        if (expected && image.token_id != *expected) {
            refusal = PinOutcome::kSwapped;
            return false;
        }
        PinRecord& pin_record = PinOf(image, kind);
        record = pin_record;
        iterations = image.kdf_iterations;
        if (!pin_record.set)
            refusal = PinOutcome::kNotSet;
        else if (pin_record.locked())
            refusal = PinOutcome::kLocked;
        left = pin_record.tries_left;
        if (refusal != PinOutcome::kAccepted || pin_record.max_tries == 0) return false;
        left = --pin_record.tries_left;
        return true;
    });
    if (status != StoreStatus::kOk) return FromStore(status);
    if (tries_left) *tries_left = left;
    if (refusal != PinOutcome::kAccepted) return refusal;

    // Step 2: compare, with the try already paid for.
    uint8_t hash[platform::kPinHashLength];
    if (!platform::DerivePinHash(pin, record.salt.data(), record.salt.size(), iterations, hash))
        return PinOutcome::kIoError;
    const bool right = SameBytes(hash, record.hash.data(), sizeof hash);
    SecureWipe(hash, sizeof hash);
    if (!right) return PinOutcome::kWrong;
    if (record.max_tries == 0 && !on_success) return PinOutcome::kAccepted;

    // Step 3: restore the counter (and apply the caller's change) in one write.
    PinOutcome outcome = PinOutcome::kAccepted;
    status = store.Update(slot, [&](TokenImage& image) {
        if (expected && image.token_id != *expected) {
            outcome = PinOutcome::kSwapped;
            return false;
        }
        PinRecord& pin_record = PinOf(image, kind);
        pin_record.tries_left = pin_record.max_tries;
        if (on_success && !on_success(image)) outcome = PinOutcome::kIoError;
        return true;
    });
    if (status != StoreStatus::kOk) return FromStore(status);
    if (tries_left && outcome == PinOutcome::kAccepted) *tries_left = record.max_tries;
    return outcome;
}

}  // namespace ordelin::softtoken
