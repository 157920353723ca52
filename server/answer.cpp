// Triple DES through libcrypto rather than the control's own engine, so that the tests that
// run the control against this code compare two independent implementations.
#include "server/answer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <memory>
#include <stdexcept>

#include "crypto/encoding.h"

namespace ordelin::server {
namespace {
// Its array size is 23: 22 characters and the closing NUL, which ExpectedSiteAnswer includes in
// the message.
constexpr char SITE_ANSWER_LABEL[] = "ordelin-site-answer-v1";

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
}  // namespace

std::string ExpectedAnswer(const SecureBytes& key, const std::string& text) {
    if (key.size() != 24) throw std::invalid_argument("triple DES key must be 24 bytes");
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    // Padding adds 1 to 8 bytes, so 16 spare bytes are enough. A 32-character text gains a full
    // block: 40 bytes, or 80 hex digits.
    SecureBytes out(text.size() + 16);
    int written = 0;
    int last = 0;
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        throw std::runtime_error("triple DES failed");
    }
    const auto length = static_cast<uint32_t>(written + last);
    // BytesToHex gets one character more than the digits need, and pop_back drops it, leaving
    // exactly 2 * length characters.
    std::string hex(2 * static_cast<std::size_t>(length) + 1, '\0');
    BytesToHex(length, out.data(), hex.data());
    hex.pop_back();
    return hex;
}

bool AnswerMatches(const std::string& expected, const std::string& answer) {
    // The length of an answer is public (it follows from the challenge's); only the digits
    // must not leak through timing.
    if (answer.size() != expected.size()) return false;
    // Only the answer is folded to upper case, so expected has to be upper case already, as both
    // functions that compute answers return it.
    std::string upper(answer);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return CRYPTO_memcmp(upper.data(), expected.data(), expected.size()) == 0;
}

std::string ExpectedSiteAnswer(const SecureBytes& key, const std::string& origin,
                               const std::string& challenge) {
    // The NULs keep the fields apart: without them, origin ab with challenge c and origin a with
    // challenge bc would give the same message.
    std::string message(SITE_ANSWER_LABEL, sizeof SITE_ANSWER_LABEL);  // with its NUL
    message += origin;
    message += '\0';
    message += challenge;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
              &length)) {
        throw std::runtime_error("HMAC failed");
    }
    std::string hex(2 * static_cast<std::size_t>(length) + 1, '\0');
    BytesToHex(length, mac, hex.data());
    hex.pop_back();
    return hex;
}

bool SiteAnswerMatches(const SecureBytes& key, const std::vector<std::string>& origins,
                       const std::string& challenge, const std::string& answer) {
    bool matched = false;
    for (const std::string& origin : origins) {
        // Unlike ||, the |= operator evaluates its right side even after a match, so the time
        // taken does not show which origin fitted. With no origins the result is false.
        matched |= AnswerMatches(ExpectedSiteAnswer(key, origin, challenge), answer);
    }
    return matched;
}

}  // namespace ordelin::server
