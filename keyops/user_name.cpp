// WebGetUserName: the name enrolment wrote, after the PIN check.
#include <vector>

#include "keydev/key_access.h"
#include "keyops/key_operations.h"
#include "keyops/text_buffer.h"

namespace ordelin::keyops {

using namespace keydev;

std::string GetUserName(const KeyLibrary& lib, IErrorReporter& rep, const std::string& pin) {
    KeyAccess access = OpenSingleKey(lib, GET_USER_NAME_ACCESS, rep, pin.c_str());
    if (!access) return {};
    KeyConnection& key = access.connection;

    std::int32_t flag = FILE_FLAG_UNKNOWN;
    if (!key.FileExists(FILE_ID_USERNAME, flag)) {
        FailBeforeDisconnect(key, rep, Report(ERR_FILE_CHECK));
        return {};
    }
    if (flag == FILE_FLAG_ABSENT) {
        FailBeforeDisconnect(key, rep, Report(ERR_NOT_ENROLLED));
        return {};
    }
    std::uint32_t size = 0;
    if (flag == FILE_FLAG_PRESENT && key.QuerySize(FILE_ID_USERNAME, size) &&
        PlausibleLength(size)) {
        std::vector<std::uint8_t> buffer(BufferSize(size, 1), 0);
        std::uint32_t length = size;
        if (!key.Read(FILE_ID_USERNAME, buffer.data(), length)) {
            FailAfterDisconnect(key, rep, Report(ERR_FILE_READ));
            return {};
        }
        key.Close();
        return TextUpToZero(buffer);
    }
    // A flag that is neither answer, or a size that cannot be learned (or that
    // no token could hold).
    FailAfterDisconnect(key, rep, Report(ERR_UNKNOWN));
    return {};
}

}  // namespace ordelin::keyops
