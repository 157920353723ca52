// The key bytes enrolment stored on the token, read by the operations that
// use them (triple-DES encryption, the site-bound answer).
#ifndef ORDELIN_KEYOPS_STORED_KEY_H
#define ORDELIN_KEYOPS_STORED_KEY_H

#include "crypto/secure_bytes.h"
#include "errors/error_codes.h"
#include "keydev/key_access.h"

namespace ordelin::keyops {

// Reads the key data file of the connected token into *keyData. On failure it
// has reported (ERR_FILE_CHECK, ERR_NOT_ENROLLED, ERR_FILE_READ, ERR_UNKNOWN)
// and disconnected as Web3DesCrypt does, and returns false; on success the
// connection is still open.
bool ReadStoredKey(keydev::KeyConnection& key, IErrorReporter& rep, SecureBytes* keyData);

}  // namespace ordelin::keyops

#endif  // ORDELIN_KEYOPS_STORED_KEY_H
