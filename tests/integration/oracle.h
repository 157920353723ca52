// An independent triple DES and HMAC (OpenSSL's libcrypto) to check the control's
// answers against, as a page's server would with the key it kept.
#ifndef ORDELIN_TESTS_INTEGRATION_ORACLE_H
#define ORDELIN_TESTS_INTEGRATION_ORACLE_H

#include <string>

#include "tests/support/hex.h"

namespace ordelin::integration {

using testsupport::FromHex;
using testsupport::ToHex;

// Three-key triple DES in ECB mode with PKCS #7 padding; upper-case hex of the
// ciphertext. Throws std::runtime_error when OpenSSL refuses.
std::string OpenSslTripleDesEcb(const std::string& key24, const std::string& data);

// HMAC-SHA-256 of message under key; lower-case hex, as a server checks a
// site-bound answer.
std::string OpenSslHmacSha256(const std::string& key, const std::string& message);

}  // namespace ordelin::integration

#endif  // ORDELIN_TESTS_INTEGRATION_ORACLE_H
