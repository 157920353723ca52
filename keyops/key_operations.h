// The key operations: every method that works on the token's PIN and files.
// Each runs the token access step first and leaves no connection open.
// Strings are 8-bit ANSI text; lengths are bytes up to the first zero byte.
#ifndef ORDELIN_KEYOPS_KEY_OPERATIONS_H
#define ORDELIN_KEYOPS_KEY_OPERATIONS_H

#include <cstdint>
#include <functional>
#include <string>

#include "errors/error_codes.h"
#include "keydev/key_library.h"

namespace ordelin::keyops {

// GenerateKeyBytes's shape: with nullptr, the key length; with a buffer, fills
// it and returns the count written, 0 when no bytes could be drawn.
using KeyByteSource = std::function<std::uint32_t(std::uint8_t*)>;

// Enrolment: after the PIN check, replaces the user name file and the key data
// file with the name and 24 fresh key bytes; the key as 48 hexadecimal
// characters, or "" on any failure.
std::string RegisterKey(const keydev::KeyLibrary& lib, IErrorReporter& rep,
                        const std::string& userName, const std::string& pin,
                        const KeyByteSource& generateKeyBytes);

// 0 when the token accepts the PIN, 1 on any failure.
std::int32_t VerifyPin(const keydev::KeyLibrary& lib, IErrorReporter& rep, const std::string& pin);

// 0 when the token changed its user PIN, 1 on any failure.
std::int32_t ChangeUserPin(const keydev::KeyLibrary& lib, IErrorReporter& rep,
                           const std::string& oldPin, const std::string& newPin);

// The data enciphered under the token's key (triple DES, ECB, PKCS #7) as
// upper-case hexadecimal text, or "".
std::string Encrypt3Des(const keydev::KeyLibrary& lib, IErrorReporter& rep, const std::string& data,
                        const std::string& pin);

// The site-bound answer: after the PIN check, HMAC-SHA-256 under the
// token's 24 key bytes over SiteAnswerMessage(origin, challenge), as 64
// lower-case hexadecimal characters, or "". Reports as Encrypt3Des does.
std::string SiteAnswer(const keydev::KeyLibrary& lib, IErrorReporter& rep,
                       const std::string& origin, const std::string& challenge,
                       const std::string& pin);
// "ordelin-site-answer-v1" 0x00 origin 0x00 challenge: the bytes the answer is over.
std::string SiteAnswerMessage(const std::string& origin, const std::string& challenge);

// The enrolled user name, or "".
std::string GetUserName(const keydev::KeyLibrary& lib, IErrorReporter& rep, const std::string& pin);

// Stores the page's block (no PIN, no report): 0 stored or cleared, 1 no token
// or no connection, 2 several tokens, 3 existence query failed, 4 delete
// failed, 5 write failed, 6 too long or create failed, -1 scan failed.
std::int32_t SaveUserData(const keydev::KeyLibrary& lib, const std::string& data);

// The stored block, or "" (no report).
std::string GetUserData(const keydev::KeyLibrary& lib);

}  // namespace ordelin::keyops

#endif  // ORDELIN_KEYOPS_KEY_OPERATIONS_H
