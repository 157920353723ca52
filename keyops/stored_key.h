// The key bytes enrolment stored on the token, read by the operations that
// use them (triple-DES encryption, the site-bound answer).
#ifndef ORDELIN_KEYOPS_STORED_KEY_H
#define ORDELIN_KEYOPS_STORED_KEY_H

#include <string>

#include "crypto/secure_bytes.h"
#include "errors/error_codes.h"
#include "keydev/key_library.h"

namespace ordelin::keyops {

// Connects to the single token under Web3DesCrypt's access row, has it check
// the PIN and reads its key data file into *keyData. On failure it has
// reported as Web3DesCrypt does (no token, wrong PIN, ERR_FILE_CHECK,
// ERR_NOT_ENROLLED, ERR_FILE_READ, ERR_UNKNOWN) and returns false. The token
// is disconnected either way.
bool ReadStoredKey(const keydev::KeyLibrary& lib, IErrorReporter& rep, const std::string& pin,
                   SecureBytes* keyData);

}  // namespace ordelin::keyops

#endif  // ORDELIN_KEYOPS_STORED_KEY_H
