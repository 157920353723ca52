// WebRegisterKey: enrols the single inserted token.
#include "crypto/encoding.h"
#include "crypto/secure_bytes.h"
#include "keydev/key_access.h"
#include "keyops/key_operations.h"
#include "keyops/text_buffer.h"

namespace ordelin::keyops {

using namespace keydev;

std::string RegisterKey(const KeyLibrary& lib, IErrorReporter& rep, const std::string& userName,
                        const std::string& pin, const KeyByteSource& generateKeyBytes) {
    KeyAccess access = OpenSingleKey(lib, REGISTER_KEY_ACCESS, rep, pin.c_str());
    if (!access) return {};
    KeyConnection& key = access.connection;

    // Every failure below: drop the key, report, then disconnect (the box of a
    // message-mode report is shown while the token is still connected).
    SecureBytes keyBytes;
    auto fail = [&](ErrorCode code) {
        Wipe(keyBytes);
        FailBeforeDisconnect(key, rep, Report(code));
        return std::string();
    };

    // The key exists before any file is touched; a generator that cannot draw
    // its bytes ends the call with the token unchanged.
    const KeyByteSource& generate =
        generateKeyBytes ? generateKeyBytes : KeyByteSource(GenerateKeyBytes);
    if (generate(nullptr) != TDES_KEY_LEN) return fail(ERR_UNKNOWN);
    keyBytes.assign(TDES_KEY_LEN, 0);
    if (generate(keyBytes.data()) != TDES_KEY_LEN) return fail(ERR_UNKNOWN);

    // Measured before any file is touched, so a refused name leaves the token as it was.
    const std::uint32_t nameLength = TextLength(userName);
    if (nameLength > MAX_USER_NAME_LEN) return fail(ERR_NAME_TOO_LONG);

    // Both old files go before either new one is created.
    for (VZFileId file : {FILE_ID_USERNAME, FILE_ID_KEYDATA}) {
        std::int32_t flag = FILE_FLAG_UNKNOWN;
        if (!key.FileExists(file, flag)) return fail(ERR_FILE_CHECK);
        if (flag == FILE_FLAG_PRESENT && !key.Delete(file)) return fail(ERR_FILE_DELETE);
    }

    const auto* name = reinterpret_cast<const std::uint8_t*>(userName.c_str());
    if (!key.Create(FILE_ID_USERNAME, nameLength)) return fail(ERR_FILE_WRITE);
    if (!key.Write(FILE_ID_USERNAME, name, nameLength)) return fail(ERR_FILE_WRITE);
    if (!key.Create(FILE_ID_KEYDATA, TDES_KEY_LEN)) return fail(ERR_FILE_CREATE);
    if (!key.Write(FILE_ID_KEYDATA, keyBytes.data(), TDES_KEY_LEN)) return fail(ERR_FILE_WRITE);
    key.Close();

    SecureBytes text(2 * TDES_KEY_LEN + 1, 0);
    BytesToHex(TDES_KEY_LEN, keyBytes.data(), reinterpret_cast<char*>(text.data()));
    return std::string(text.begin(), text.begin() + 2 * TDES_KEY_LEN);
}

}  // namespace ordelin::keyops
