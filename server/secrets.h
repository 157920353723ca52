// The server's secrets: the master key that wraps every enrolled token key, the wrapping
// itself (AES-256-GCM), random texts for challenges, codes and sessions, and their digests.
#ifndef ORDELIN_SERVER_SECRETS_H
#define ORDELIN_SERVER_SECRETS_H

#include <optional>
#include <stdexcept>
#include <string>

#include "crypto/secure_bytes.h"

namespace ordelin::server {

constexpr std::size_t MASTER_KEY_BYTES = 32;
constexpr std::size_t TOKEN_KEY_BYTES = 24;

// A setup the service must not start with: a missing, malformed or exposed key file, or a
// key that does not belong to the database.
class StartupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class MasterKey {
public:
    explicit MasterKey(SecureBytes bytes);

    // Reads 64 hexadecimal characters (and an optional line end) from a regular file that
    // only its owner (the service's account or root) can read or write.
    static MasterKey Load(const std::string& path);
    // Writes a fresh random key to a new file of mode 0600; refuses to replace a file.
    static void Create(const std::string& path);

    // A value stored beside the data; it shows whether a later start has the same key
    // without revealing anything about it.
    std::string CheckValue() const;

    // Wraps a token key for one user: hex of nonce || ciphertext || tag, the user name bound
    // in as associated data so that a record copied to another user does not unwrap.
    std::string Wrap(const SecureBytes& tokenKey, const std::string& user) const;
    // The token key, or nothing when the text is malformed or the tag does not verify.
    std::optional<SecureBytes> Unwrap(const std::string& wrapped, const std::string& user) const;

private:
    SecureBytes m_key;
};

// n bytes from the operating system's random source as 2n upper-case hex digits.
std::string RandomHex(std::size_t bytes);
// SHA-256 of text, lower-case hex: how codes and session tokens are kept.
std::string Sha256Hex(const std::string& text);
// Hex digits (either case) to bytes; nothing for odd length or a non-hex character.
std::optional<SecureBytes> HexToBytes(const std::string& hex);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SECRETS_H
