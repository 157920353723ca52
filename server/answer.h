// The answer a token gives to a challenge, computed on the server's side.
#ifndef ORDELIN_SERVER_ANSWER_H
#define ORDELIN_SERVER_ANSWER_H

#include <string>

#include "crypto/secure_bytes.h"

namespace ordelin::server {

// The control's Web3DesCrypt of text under a 24-byte key: three-key triple DES, ECB,
// PKCS #7 padding, as upper-case hex.
std::string ExpectedAnswer(const SecureBytes& key, const std::string& text);

// Whether answer (hex, either case) is expected, compared in constant time.
bool AnswerMatches(const std::string& expected, const std::string& answer);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_ANSWER_H
