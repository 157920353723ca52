// Web3DesCrypt: enciphers the page's text under the key stored on the token.
#include <algorithm>
#include <cstring>

#include "crypto/encoding.h"
#include "crypto/secure_bytes.h"
#include "keydev/key_access.h"
#include "keyops/key_operations.h"
#include "keyops/stored_key.h"
#include "keyops/text_buffer.h"

namespace ordelin::keyops {

using namespace keydev;

namespace {

bool ReadKeyFile(KeyConnection& key, IErrorReporter& rep, SecureBytes* keyData) {
    std::int32_t flag = FILE_FLAG_UNKNOWN;
    if (!key.FileExists(FILE_ID_KEYDATA, flag)) {
        FailBeforeDisconnect(key, rep, Report(ERR_FILE_CHECK));
        return false;
    }
    std::uint32_t size = 0;
    if (flag != FILE_FLAG_PRESENT || !key.QuerySize(FILE_ID_KEYDATA, size)) {
        // No file, a flag that is neither answer, or no size: not enrolled.
        FailBeforeDisconnect(key, rep, Report(ERR_NOT_ENROLLED));
        return false;
    }
    if (!PlausibleLength(size)) {
        FailAfterDisconnect(key, rep, Report(ERR_UNKNOWN));
        return false;
    }
    // Exactly the file's size; one spare byte only so an empty file still
    // gets a real buffer (a null one would turn the read into a size query).
    keyData->assign(std::max<std::size_t>(BufferSize(size, 0), 1), 0);
    std::uint32_t keyLength = size;
    if (!key.Read(FILE_ID_KEYDATA, keyData->data(), keyLength)) {
        key.Close();
        Wipe(*keyData);
        rep.ReportError(Report(ERR_FILE_READ));
        return false;
    }
    // The length as the read leaves it, but never past the buffer.
    keyData->resize(std::min<std::uint32_t>(keyLength, size));
    return true;
}

}  // namespace

bool ReadStoredKey(const KeyLibrary& lib, IErrorReporter& rep, const std::string& pin,
                   SecureBytes* keyData) {
    KeyAccess access = OpenSingleKey(lib, TDES_CRYPT_ACCESS, rep, pin.c_str());
    if (!access) return false;
    if (!ReadKeyFile(access.connection, rep, keyData)) return false;
    access.connection.Close();
    return true;
}

std::string Encrypt3Des(const KeyLibrary& lib, IErrorReporter& rep, const std::string& data,
                        const std::string& pin) {
    SecureBytes keyData;
    if (!ReadStoredKey(lib, rep, pin, &keyData)) return {};

    const char* text = data.c_str();
    std::vector<std::uint8_t> buffer(text, text + std::strlen(text));
    try {
        EncryptBuffer(buffer, keyData.data(), static_cast<std::int32_t>(keyData.size()));
    } catch (...) {
        Wipe(keyData);
        rep.ReportError(Report(ERR_ENCRYPT));
        return {};
    }
    Wipe(keyData);

    std::vector<char> hex(buffer.size() * 2 + 1, '\0');
    BytesToHex(static_cast<std::uint32_t>(buffer.size()), buffer.data(), hex.data());
    return std::string(hex.data(), hex.size() - 1);
}

}  // namespace ordelin::keyops
