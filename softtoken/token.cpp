#include "softtoken/token.h"

#include <optional>
#include <thread>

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
        case StoreStatus::NoToken:
            return PinOutcome::NoToken;
        case StoreStatus::Corrupt:
            return PinOutcome::Corrupt;
        case StoreStatus::Busy:
            return PinOutcome::Busy;
        case StoreStatus::Unsafe:
            return PinOutcome::Unsafe;
        default:
            return PinOutcome::IoError;
    }
}

// The spent try written out on a thread of its own, when one can be had, else
// at once; Status() waits for it to be on disk.
class SpentTry {
public:
    SpentTry(SlotHold& hold, SlotContent& content, const TriesFaults& faults)
        : m_hold(hold), m_content(content), m_faults(faults) {
        try {
            m_thread = std::thread([this] { Write(); });
        } catch (...) {
            Write();  // no thread to spare
        }
    }
    ~SpentTry() {
        if (m_thread.joinable()) m_thread.join();
    }
    SpentTry(const SpentTry&) = delete;
    SpentTry& operator=(const SpentTry&) = delete;

    StoreStatus Status() {
        if (m_thread.joinable()) m_thread.join();
        return m_status;
    }

private:
    void Write() {
        try {
            m_status = m_hold.SaveTries(&m_content, TriesWrite::Spend, m_faults);
        } catch (...) {
            m_status = StoreStatus::IoError;  // nothing leaves a thread as an exception
        }
    }

    SlotHold& m_hold;
    SlotContent& m_content;
    const TriesFaults& m_faults;
    StoreStatus m_status = StoreStatus::IoError;
    std::thread m_thread;  // last: it starts once everything above is there
};

}  // namespace

PinRecord& PinOf(TokenImage& image, PinKind kind) {
    return kind == PinKind::User ? image.userPin : image.soPin;
}

const char* Describe(PinOutcome outcome) {
    switch (outcome) {
        case PinOutcome::Accepted:
            return "PIN accepted";
        case PinOutcome::Wrong:
            return "wrong PIN";
        case PinOutcome::Locked:
            return "PIN locked";
        case PinOutcome::NotSet:
            return "PIN not set";
        case PinOutcome::NoToken:
            return "no token";
        case PinOutcome::Corrupt:
            return "corrupt image";
        case PinOutcome::Swapped:
            return "another token was inserted";
        case PinOutcome::Busy:
            return "the token is in use by another connection";
        case PinOutcome::Unsafe:
            return "the store folder is not safe";
        case PinOutcome::IoError:
            return "store error";
    }
    return "unknown";
}

bool SetPin(PinRecord* record, uint32_t maxTries, uint32_t kdfIterations, std::string_view pin) {
    PinRecord fresh;
    fresh.set = true;
    fresh.maxTries = maxTries;
    fresh.triesLeft = maxTries;
    uint8_t hash[platform::PIN_HASH_LENGTH];
    if (!platform::RandomBytes(fresh.salt.data(), fresh.salt.size()) ||
        !platform::DerivePinHash(pin, fresh.salt.data(), fresh.salt.size(), kdfIterations, hash))
        return false;
    std::copy(hash, hash + sizeof hash, fresh.hash.begin());
    SecureWipe(hash, sizeof hash);
    *record = fresh;
    return true;
}

std::optional<TokenImage> NewToken(const TokenParams& params) {
    if (params.serial.size() > MAX_SERIAL_LENGTH || params.maxTries > MAX_TRIES_LIMIT ||
        params.capacity > MAX_CAPACITY || params.kdfIterations < MIN_KDF_ITERATIONS ||
        params.kdfIterations > MAX_KDF_ITERATIONS)
        return std::nullopt;
    TokenImage image;
    image.serial = params.serial;
    image.capacity = params.capacity;
    image.kdfIterations = params.kdfIterations;
    if (!platform::RandomBytes(image.tokenId.data(), image.tokenId.size()) ||
        !SetPin(&image.userPin, params.maxTries, params.kdfIterations, params.userPin))
        return std::nullopt;
    if (params.soPin && !SetPin(&image.soPin, params.maxTries, params.kdfIterations, *params.soPin))
        return std::nullopt;
    return image;
}

PinOutcome VerifyPin(SlotHold& hold, const TokenId* expected, PinKind kind, std::string_view pin,
                     const std::function<bool(TokenImage&)>& onSuccess, uint32_t* triesLeft,
                     const TriesFaults& faults) {
    // Every step runs under the caller's hold on the slot, so nothing can
    // change the PIN between the compare and what depends on it.
    // Step 1: refuse a locked PIN, else spend one try: on disk before the
    // outcome is known to anyone. The flush runs on a thread of its own while
    // this one hashes the PIN (a thread costs a fifth of a millisecond, the
    // flush about half a millisecond, the hash two and a half).
    SlotContent content;
    StoreStatus status = hold.Load(&content);
    if (status != StoreStatus::Ok) return FromStore(status);
    if (expected && content.image.tokenId != *expected) return PinOutcome::Swapped;
    PinRecord& counter = PinOf(content.image, kind);
    const PinRecord record = counter;
    const uint32_t iterations = content.image.kdfIterations;
    if (triesLeft) *triesLeft = counter.triesLeft;
    if (!counter.set) return PinOutcome::NotSet;
    if (counter.Locked()) return PinOutcome::Locked;
    const bool limited = counter.maxTries != 0;
    std::optional<SpentTry> spent;
    if (limited) {
        --counter.triesLeft;
        spent.emplace(hold, content, faults);
    }
    uint8_t hash[platform::PIN_HASH_LENGTH];
    const bool hashed =
        platform::DerivePinHash(pin, record.salt.data(), record.salt.size(), iterations, hash);
    if (spent) {
        status = spent->Status();
        if (status != StoreStatus::Ok) {
            SecureWipe(hash, sizeof hash);
            return FromStore(status);
        }
        if (triesLeft) *triesLeft = counter.triesLeft;
    }

    // Step 2: compare, with the try paid for.
    const bool right = hashed && SameBytes(hash, record.hash.data(), sizeof hash);
    SecureWipe(hash, sizeof hash);
    if (!hashed) return PinOutcome::IoError;
    if (!right) return PinOutcome::Wrong;

    // Step 3: restore the counter; the caller's change, if any, is written
    // with it.
    if (!onSuccess) {
        if (!limited) return PinOutcome::Accepted;
        counter.triesLeft = counter.maxTries;
        status = hold.SaveTries(&content, TriesWrite::Restore, faults);
        if (status != StoreStatus::Ok) return FromStore(status);
        if (triesLeft) *triesLeft = counter.maxTries;
        return PinOutcome::Accepted;
    }
    PinOutcome outcome = PinOutcome::Accepted;
    status = hold.Update([&](TokenImage& image) {
        if (expected && image.tokenId != *expected) {
            outcome = PinOutcome::Swapped;
            return false;
        }
        PinRecord& pinRecord = PinOf(image, kind);
        pinRecord.triesLeft = pinRecord.maxTries;
        if (!onSuccess(image)) outcome = PinOutcome::IoError;
        return true;
    });
    if (status != StoreStatus::Ok) return FromStore(status);
    if (triesLeft && outcome == PinOutcome::Accepted) *triesLeft = record.maxTries;
    return outcome;
}

}  // namespace ordelin::softtoken
