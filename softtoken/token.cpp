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

// The PIN's hash under a record's salt, worked out on a thread of its own
// while the caller writes the spent try; Result() waits for it. Without a
// thread it is worked out in Result().
class PinHashJob {
public:
    explicit PinHashJob(std::string_view pin) : m_pin(pin) {}
    PinHashJob(const PinHashJob&) = delete;
    PinHashJob& operator=(const PinHashJob&) = delete;
    ~PinHashJob() {
        if (m_thread.joinable()) m_thread.join();
        SecureWipe(m_hash, sizeof m_hash);
    }

    void Start(const PinRecord& record, uint32_t iterations) {
        m_salt = record.salt;
        m_iterations = iterations;
        try {
            m_thread = std::thread([this] { m_ok = Derive(m_hash); });
        } catch (...) {
            // No thread to spare: Result() works it out itself.
        }
    }

    bool Result(const PinRecord& record, uint32_t iterations,
                uint8_t (&out)[platform::PIN_HASH_LENGTH]) {
        if (m_thread.joinable()) {
            m_thread.join();
            if (m_salt == record.salt && m_iterations == iterations) {
                std::copy(m_hash, m_hash + sizeof m_hash, out);
                return m_ok;
            }
        }
        m_salt = record.salt;
        m_iterations = iterations;
        return Derive(out);
    }

private:
    bool Derive(uint8_t (&out)[platform::PIN_HASH_LENGTH]) const {
        return platform::DerivePinHash(m_pin, m_salt.data(), m_salt.size(), m_iterations, out);
    }

    std::string_view m_pin;
    std::array<uint8_t, SALT_LENGTH> m_salt{};
    uint32_t m_iterations = 0;
    uint8_t m_hash[platform::PIN_HASH_LENGTH] = {};
    bool m_ok = false;
    std::thread m_thread;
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
                     const std::function<bool(TokenImage&)>& onSuccess, uint32_t* triesLeft) {
    // Every step runs under the caller's hold on the slot, so nothing can
    // change the PIN between the compare and what depends on it.
    // Step 1: refuse a locked PIN, else spend one try and store it. The PIN's
    // hash is worked out meanwhile, and compared only once the try is spent.
    PinHashJob job(pin);
    std::optional<TokenImage> restored;  // the image a right PIN leads to
    PinOutcome refusal = PinOutcome::Accepted;
    PinRecord record;
    uint32_t iterations = 0;
    uint32_t left = 0;
    StoreStatus status = hold.Update(
        [&](TokenImage& image) {
            if (expected && image.tokenId != *expected) {
                refusal = PinOutcome::Swapped;
                return false;
            }
            PinRecord& pinRecord = PinOf(image, kind);
            record = pinRecord;
            iterations = image.kdfIterations;
            if (!pinRecord.set)
                refusal = PinOutcome::NotSet;
            else if (pinRecord.Locked())
                refusal = PinOutcome::Locked;
            left = pinRecord.triesLeft;
            if (refusal != PinOutcome::Accepted || pinRecord.maxTries == 0) return false;
            left = --pinRecord.triesLeft;
            job.Start(pinRecord, iterations);
            if (!onSuccess) {
                restored = image;
                PinOf(*restored, kind).triesLeft = pinRecord.maxTries;
            }
            return true;
        },
        UpdateKind::TriesOnly);
    if (status != StoreStatus::Ok) return FromStore(status);
    if (triesLeft) *triesLeft = left;
    if (refusal != PinOutcome::Accepted) return refusal;

    // Step 2: compare, with the try already paid for. While the hash is still
    // being worked out, the image with the counter restored is written ahead;
    // it is put in place only for a right PIN.
    const bool prepared = restored && hold.Prepare(*restored) == StoreStatus::Ok;
    uint8_t hash[platform::PIN_HASH_LENGTH];
    if (!job.Result(record, iterations, hash)) return PinOutcome::IoError;
    const bool right = SameBytes(hash, record.hash.data(), sizeof hash);
    SecureWipe(hash, sizeof hash);
    if (!right) {
        hold.DropPrepared();
        return PinOutcome::Wrong;
    }
    if (record.maxTries == 0 && !onSuccess) return PinOutcome::Accepted;
    if (prepared) {
        status = hold.ApplyPrepared();
        if (status != StoreStatus::Ok) return FromStore(status);
        if (triesLeft) *triesLeft = record.maxTries;
        return PinOutcome::Accepted;
    }

    // Step 3: restore the counter (and apply the caller's change) in one write.
    PinOutcome outcome = PinOutcome::Accepted;
    status = hold.Update(
        [&](TokenImage& image) {
            if (expected && image.tokenId != *expected) {
                outcome = PinOutcome::Swapped;
                return false;
            }
            PinRecord& pinRecord = PinOf(image, kind);
            pinRecord.triesLeft = pinRecord.maxTries;
            if (onSuccess && !onSuccess(image)) outcome = PinOutcome::IoError;
            return true;
        },
        onSuccess ? UpdateKind::Change : UpdateKind::TriesOnly);
    if (status != StoreStatus::Ok) return FromStore(status);
    if (triesLeft && outcome == PinOutcome::Accepted) *triesLeft = record.maxTries;
    return outcome;
}

}  // namespace ordelin::softtoken
