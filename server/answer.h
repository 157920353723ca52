// The answer a token gives to a challenge, computed on the server's side.
#ifndef ORDELIN_SERVER_ANSWER_H
#define ORDELIN_SERVER_ANSWER_H

#include <string>
#include <vector>

#include "crypto/secure_bytes.h"

namespace ordelin::server {

// The control's Web3DesCrypt of text under a 24-byte key: three-key triple DES, ECB,
// PKCS #7 padding, as upper-case hex.
std::string ExpectedAnswer(const SecureBytes& key, const std::string& text);

// Whether answer (hex, either case) is expected, compared in constant time.
bool AnswerMatches(const std::string& expected, const std::string& answer);

// A site-bound answer: HMAC-SHA-256 under the token's key over "ordelin-site-answer-v1",
// NUL, the page's origin, NUL and the challenge text, as upper-case hex. The browser side
// puts in the origin it knows, so an answer made on one site is worth nothing at another.
std::string ExpectedSiteAnswer(const SecureBytes& key, const std::string& origin,
                               const std::string& challenge);

// Whether answer (64 hex digits, either case) is the site answer for one of origins. Every
// origin is tried, compared in constant time, whatever the earlier ones gave.
bool SiteAnswerMatches(const SecureBytes& key, const std::vector<std::string>& origins,
                       const std::string& challenge, const std::string& answer);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_ANSWER_H
