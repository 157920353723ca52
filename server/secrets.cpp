/*
 * Keeps the service's 32-byte master key and uses it to encrypt token keys for storage. Create
 * writes the key file as hex and Load reads it back after checking the file's type, mode and
 * owner. CheckValue derives a value by which a database can recognise its key. Wrap and Unwrap
 * mirror each other and must agree on the byte layout and the associated data. Problems with the
 * key or its file throw StartupError, failed cryptography or randomness throws runtime_error, and
 * Unwrap reports failure as an empty optional.
 */
#include "server/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "crypto/encoding.h"
#include "crypto/os_random.h"

namespace ordelin::server {
namespace {

// OpenSSL's default nonce length for GCM, which is why Wrap and Unwrap set no length; another size
// would need that extra call in both.
constexpr std::size_t GCM_NONCE_BYTES = 12;
constexpr std::size_t GCM_TAG_BYTES = 16;
// The input of CheckValue. A changed text gives a changed value, so check values already stored
// would no longer match.
constexpr char CHECK_LABEL[] = "ordelin-server master key check 1";
// Starts the associated data of each wrapped key; after a change here, keys already stored would
// not unwrap.
constexpr char WRAP_LABEL[] = "ordelin-server token key 1:";

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Closes a file descriptor on every path.
class FileDescriptor {
public:
    // Accepts the negative result of a failed open, so callers test Get() after construction.
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor twice.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// The buffer has one character beyond the digits, which pop_back drops: 32 bytes use a buffer of
// 65 and return 64 digits.
std::string Hex(const uint8_t* bytes, std::size_t n) {
    std::string hex(2 * n + 1, '\0');
    BytesToHex(static_cast<uint32_t>(n), bytes, hex.data());
    hex.pop_back();
    return hex;
}

std::string AssociatedData(const std::string& user) { return WRAP_LABEL + user; }

}  // namespace

MasterKey::MasterKey(SecureBytes bytes) : m_key(std::move(bytes)) {
    // Tests m_key because bytes has already been moved from.
    if (m_key.size() != MASTER_KEY_BYTES) throw StartupError("the master key must be 32 bytes");
}

MasterKey MasterKey::Load(const std::string& path) {
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        throw StartupError("cannot open the master key file " + path + ": " + std::strerror(errno));
    }
    struct stat info {};
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        throw StartupError("the master key file " + path + " is not a regular file");
    }
    // Modes 0600 and 0400 pass; 0640 leaves 040 under the mask and is refused.
    if ((info.st_mode & 077) != 0) {
        throw StartupError("the master key file " + path +
                           " is readable or writable by group or others; chmod 600 it");
    }
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        throw StartupError("the master key file " + path +
                           " belongs to another account than the service's");
    }
    // Larger than the 65 bytes Create writes, so surplus digits are seen and refused instead of
    // being cut off to a key that looks valid.
    SecureBytes text(130);
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd.Get(), text.data() + got, text.size() - got);
        // A signal may interrupt the read, and a read may return less than asked; the loop carries
        // on until end of file or a full buffer.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw StartupError("cannot read the master key file " + path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\r')) --got;
    std::optional<SecureBytes> key;
    if (got == 2 * MASTER_KEY_BYTES) {
        std::string digits(reinterpret_cast<const char*>(text.data()), got);
        key = HexToBytes(digits);
        // The plain string does not wipe itself, so this copy of the key is cleared by hand.
        SecureWipe(digits.data(), digits.size());
    }
    if (!key) {
        throw StartupError("the master key file " + path +
                           " must hold 64 hexadecimal digits (ordelin-server new-master-key)");
    }
    return MasterKey(std::move(*key));
}

void MasterKey::Create(const std::string& path) {
    SecureBytes key(MASTER_KEY_BYTES);
    if (!FillFromOsRandom(key.data(), key.size())) throw StartupError("no random bytes");
    std::string text = Hex(key.data(), key.size()) + "\n";
    // O_EXCL refuses an existing file: replacing a master key would leave the token keys wrapped
    // under it unreadable. The mode is one that Load accepts.
    FileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.Get() < 0) {
        SecureWipe(text.data(), text.size());
        throw StartupError("cannot create " + path + ": " + std::strerror(errno));
    }
    // A short write counts as failure, and fsync makes sure the key has reached the disk before
    // anything is encrypted under it.
    const bool ok =
        write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        fsync(fd.Get()) == 0;
    SecureWipe(text.data(), text.size());
    if (!ok) throw StartupError("cannot write " + path);
}

// An HMAC-SHA256 of a fixed label: the same key gives the same 64 digits each time, and the digits
// do not reveal the key.
std::string MasterKey::CheckValue() const {
    uint8_t mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), m_key.data(), static_cast<int>(m_key.size()),
              reinterpret_cast<const unsigned char*>(CHECK_LABEL), sizeof(CHECK_LABEL) - 1, mac,
              &length)) {
        throw std::runtime_error("HMAC failed");
    }
    return Hex(mac, length);
}

// Returns hex of nonce, ciphertext and tag, in that order. A 24-byte token key gives 12 + 24 + 16
// = 52 bytes, or 104 digits. The user name is authenticated but not stored in the result, so
// Unwrap needs the same name.
std::string MasterKey::Wrap(const SecureBytes& tokenKey, const std::string& user) const {
    uint8_t nonce[GCM_NONCE_BYTES];
    // A fresh nonce for each call is essential: GCM loses its protection when a nonce repeats
    // under one key.
    if (!FillFromOsRandom(nonce, sizeof nonce)) throw std::runtime_error("no random bytes");
    const std::string aad = AssociatedData(user);
    std::vector<uint8_t> out(tokenKey.size() + GCM_TAG_BYTES);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int last = 0;
    // The order matters: associated data (null output) before the plaintext, and the tag only
    // after the final call. The second update overwrites n, so n then counts ciphertext alone.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, m_key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, tokenKey.data(),
                          static_cast<int>(tokenKey.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_BYTES,
                            out.data() + tokenKey.size()) != 1) {
        throw std::runtime_error("AES-GCM wrap failed");
    }
    return Hex(nonce, sizeof nonce) + Hex(out.data(), out.size());
}

// Empty for malformed hex, a short value, another master key, a different user or altered bytes,
// without saying which. Binding the name means a wrapped key moved to another user's record does
// not open.
std::optional<SecureBytes> MasterKey::Unwrap(const std::string& wrapped,
                                             const std::string& user) const {
    std::optional<SecureBytes> bytes = HexToBytes(wrapped);
    // At least one byte of ciphertext is required: 28 bytes are refused, and 52 leave a
    // cipherLength of 24.
    if (!bytes || bytes->size() <= GCM_NONCE_BYTES + GCM_TAG_BYTES) return std::nullopt;
    const uint8_t* nonce = bytes->data();
    const uint8_t* cipher = nonce + GCM_NONCE_BYTES;
    const std::size_t cipherLength = bytes->size() - GCM_NONCE_BYTES - GCM_TAG_BYTES;
    // Copied because OpenSSL takes the tag through a non-const pointer.
    std::vector<uint8_t> tag(cipher + cipherLength, cipher + cipherLength + GCM_TAG_BYTES);
    const std::string aad = AssociatedData(user);
    SecureBytes plain(cipherLength + 16);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int last = 0;
    // Decrypted bytes are in plain before they are verified. Only the final call checks the tag,
    // so the tag must be set before it and plain must not be used until it succeeds.
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, m_key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, cipher, static_cast<int>(cipherLength)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) != 1) {
        return std::nullopt;
    }
    // Drops the spare 16 bytes: for a 24-byte key, 40 shrink to 24.
    plain.resize(static_cast<std::size_t>(n + last));
    return plain;
}

// The argument counts bytes, not digits: 16 gives 32 digits. It throws when randomness fails, so a
// caller never receives a predictable value.
std::string RandomHex(std::size_t bytes) {
    SecureBytes random(bytes);
    if (!FillFromOsRandom(random.data(), random.size())) {
        throw std::runtime_error("the operating system's random source failed");
    }
    return Hex(random.data(), random.size());
}

std::string Sha256Hex(const std::string& text) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
    std::string hex = Hex(digest, sizeof digest);
    // Forces lower case whatever case Hex produces, so equal digests are equal as text.
    for (char& c : hex) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return hex;
}

// Accepts either case and refuses odd lengths and non-hex characters. Empty input gives an empty
// buffer, not a failure, so callers must check the length they need.
std::optional<SecureBytes> HexToBytes(const std::string& hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    SecureBytes bytes(hex.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = nibble(hex[2 * i]);
        const int low = nibble(hex[2 * i + 1]);
        // Checked before combining, since -1 would corrupt the byte. For "a7", 10 << 4 | 7 gives
        // 167.
        if (high < 0 || low < 0) return std::nullopt;
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return bytes;
}

}  // namespace ordelin::server
