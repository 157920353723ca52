/*
 * Computes expected values with OpenSSL, so that tests can compare the control's results with an
 * independent implementation. Both functions take raw bytes and return hex digits, the HMAC in
 * lower case. A failure throws, so it cannot pass for an answer.
 */
#include "oracle.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace ordelin::integration {

std::string OpenSslTripleDesEcb(const std::string& key24, const std::string& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    // Padding adds at most 8 bytes, so 16 spare bytes are enough.
    std::string out(data.size() + 16, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // The key length is tested before OpenSSL reads 24 bytes from the pointer.
    if (!ctx || key24.size() != 24 ||
        EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr,
                           reinterpret_cast<const unsigned char*>(key24.data()), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), o + n1, &n2) != 1)
        throw std::runtime_error("OpenSSL triple DES failed");
    // For 9 bytes of data, Update writes 8 and Final the padded last 8: 16 bytes, 32 digits.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return ToHex(out);
}

std::string OpenSslHmacSha256(const std::string& key, const std::string& message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac,
             &length) == nullptr)
        throw std::runtime_error("OpenSSL HMAC failed");
    std::string hex = ToHex(std::string(reinterpret_cast<const char*>(mac), length));
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

}  // namespace ordelin::integration
