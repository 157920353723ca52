// The site-bound answer: an HMAC under the token's key over the origin the
// browser reported and the server's challenge, so an answer computed for one
// site is worth nothing at another.
#include "crypto/encoding.h"
#include "crypto/hmac_sha256.h"
#include "crypto/secure_bytes.h"
#include "keydev/key_access.h"
#include "keyops/key_operations.h"
#include "keyops/stored_key.h"

namespace ordelin::keyops {

using namespace keydev;

namespace {

const char SITE_ANSWER_LABEL[] = "ordelin-site-answer-v1";

}  // namespace

std::string SiteAnswerMessage(const std::string& origin, const std::string& challenge) {
    std::string message(SITE_ANSWER_LABEL, sizeof SITE_ANSWER_LABEL);  // with its zero byte
    message += origin;
    message += '\0';
    message += challenge;
    return message;
}

std::string SiteAnswer(const KeyLibrary& lib, IErrorReporter& rep, const std::string& origin,
                       const std::string& challenge, const std::string& pin) {
    SecureBytes keyData;
    if (!ReadStoredKey(lib, rep, pin, &keyData)) return {};

    // Only what enrolment writes is a key: anything else (a short or empty
    // file) would make a MAC anyone could compute.
    const std::string message = SiteAnswerMessage(origin, challenge);
    SecureBytes mac(HMAC_SHA256_LEN, 0);
    const bool ok = keyData.size() == TDES_KEY_LEN &&
                    HmacSha256(keyData.data(), keyData.size(),
                               reinterpret_cast<const std::uint8_t*>(message.data()),
                               message.size(), mac.data());
    Wipe(keyData);
    if (!ok) {
        rep.ReportError(Report(ERR_ENCRYPT));
        return {};
    }
    std::string hex(2 * HMAC_SHA256_LEN + 1, '\0');
    BytesToHex(static_cast<std::uint32_t>(mac.size()), mac.data(), hex.data());
    hex.resize(2 * HMAC_SHA256_LEN);
    for (char& c : hex)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return hex;
}

}  // namespace ordelin::keyops
