// Shared pieces of the server tests: the backends to run on, a clock the test moves, and the
// token's side of a login computed with the control's own cipher.
#ifndef ORDELIN_TESTS_SERVER_SERVER_TEST_SUPPORT_H
#define ORDELIN_TESTS_SERVER_SERVER_TEST_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "server/authenticator.h"
#include "server/database.h"
#include "server/secrets.h"
#include "tests/support/files.h"

namespace server_test {

using TempDir = ordelin::testsupport::TempDir;

// "sqlite" always; "postgresql" when ORDELIN_TEST_PG names a database to use.
inline std::vector<std::string> Backends() {
    std::vector<std::string> backends{"sqlite"};
    if (std::getenv("ORDELIN_TEST_PG") != nullptr) backends.emplace_back("postgresql");
    return backends;
}

// The number of the SQLite file the last FreshDatabase opened.
inline int& DatabaseCountRef() {
    static int count = 0;
    return count;
}

// A fresh, empty database of the backend. On PostgreSQL every table is dropped first.
inline std::unique_ptr<ordelin::server::Database> FreshDatabase(const std::string& backend,
                                                                const TempDir& dir) {
    if (backend == "sqlite") {
        const std::string path =
            dir.Path() + "/test" + std::to_string(++DatabaseCountRef()) + ".db";
        ordelin::server::CreateSqliteFile(path);
        return ordelin::server::OpenSqlite(path);
    }
    auto db = ordelin::server::OpenPostgres(std::getenv("ORDELIN_TEST_PG"));
    for (const char* table :
         {"ordelin_meta", "ordelin_users", "ordelin_challenges", "ordelin_enrolment_codes",
          "ordelin_code_failures", "ordelin_sessions"}) {
        db->Run(std::string("DROP TABLE IF EXISTS ") + table);
    }
    return db;
}

inline ordelin::server::MasterKey TestMasterKey(std::uint8_t fill) {
    return ordelin::server::MasterKey(
        ordelin::SecureBytes(ordelin::server::MASTER_KEY_BYTES, fill));
}

// An authenticator on db, initialising it first as `ordelin-server init` does.
inline std::unique_ptr<ordelin::server::Authenticator> InitialisedAuthenticator(
    ordelin::server::Database& db, std::uint8_t keyFill, ordelin::server::Settings settings = {},
    ordelin::server::Clock clock = ordelin::server::SystemClock) {
    ordelin::server::Authenticator::Initialise(db, TestMasterKey(keyFill));
    return std::make_unique<ordelin::server::Authenticator>(db, TestMasterKey(keyFill),
                                                            std::move(settings), std::move(clock));
}

// What the control's Web3DesCrypt returns for text under a 24-byte key given as hex.
inline std::string TokenAnswer(const std::string& keyHex, const std::string& text) {
    auto key = ordelin::server::HexToBytes(keyHex);
    std::vector<std::uint8_t> data(text.begin(), text.end());
    EncryptBuffer(data, key->data(), static_cast<std::int32_t>(key->size()));
    std::string hex(2 * data.size() + 1, '\0');
    BytesToHex(static_cast<std::uint32_t>(data.size()), data.data(), hex.data());
    hex.pop_back();
    return hex;
}

// The site-bound answer a browser host gives for text on origin, computed here with
// libcrypto's HMAC from its definition.
inline std::string TokenSiteAnswer(const std::string& keyHex, const std::string& origin,
                                   const std::string& text) {
    auto key = ordelin::server::HexToBytes(keyHex);
    std::string message = std::string("ordelin-site-answer-v1") + '\0' + origin + '\0' + text;
    unsigned char mac[32];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
    static const char DIGITS[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += DIGITS[mac[i] >> 4];
        hex += DIGITS[mac[i] & 15];
    }
    return hex;
}

constexpr char ALICE_KEY[] = "0123456789ABCDEFFEDCBA987654321000112233445566AA";
constexpr char BOB_KEY[] = "A1B2C3D4E5F60718293A4B5C6D7E8F90123456789ABCDEF0";

}  // namespace server_test

#endif  // ORDELIN_TESTS_SERVER_SERVER_TEST_SUPPORT_H
