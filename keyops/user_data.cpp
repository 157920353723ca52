// WebSaveUserData and WebGetUserData: one block of the page's own data in its
// own file, kept without a PIN and reported only through the results.
#include <vector>

#include "keydev/key_access.h"
#include "keyops/key_operations.h"
#include "keyops/text_buffer.h"

namespace ordelin::keyops {

using namespace keydev;

namespace {

// These two methods never report; their rows say so, and this makes sure.
class NoReports final : public IErrorReporter {
public:
    using IErrorReporter::ReportError;
    void ReportError(const FailureReport&, bool) override {}
};

}  // namespace

std::int32_t SaveUserData(const KeyLibrary& lib, const std::string& data) {
    NoReports none;
    KeyAccess checked = CheckSingleKey(lib, SAVE_USER_DATA_ACCESS, none);
    if (!checked) return checked.failureResult;

    const std::uint32_t length = TextLength(data);
    if (length > MAX_USER_DATA_LEN) return 6;  // refused before connecting

    KeyAccess access = ConnectSingleKey(lib, SAVE_USER_DATA_ACCESS, none, nullptr);
    if (!access) return access.failureResult;
    KeyConnection& key = access.connection;

    // The old block always goes first; an empty block just clears it.
    std::int32_t flag = FILE_FLAG_UNKNOWN;
    if (!key.FileExists(FILE_ID_USERDATA, flag)) return 3;
    if (flag == FILE_FLAG_PRESENT && !key.Delete(FILE_ID_USERDATA)) return 4;
    if (length == 0) return 0;
    if (!key.Create(FILE_ID_USERDATA, length)) return 6;
    if (!key.Write(FILE_ID_USERDATA, reinterpret_cast<const std::uint8_t*>(data.c_str()), length))
        return 5;
    return 0;  // the connection closes on the way out, on every path
}

std::string GetUserData(const KeyLibrary& lib) {
    NoReports none;
    KeyAccess access = OpenSingleKey(lib, GET_USER_DATA_ACCESS, none);
    if (!access) return {};
    KeyConnection& key = access.connection;

    std::int32_t flag = FILE_FLAG_UNKNOWN;
    std::uint32_t size = 0;
    if (!key.FileExists(FILE_ID_USERDATA, flag) || flag != FILE_FLAG_PRESENT ||
        !key.QuerySize(FILE_ID_USERDATA, size) || !PlausibleLength(size))
        return {};
    std::vector<std::uint8_t> buffer(BufferSize(size, 1), 0);
    std::uint32_t length = size;
    if (!key.Read(FILE_ID_USERDATA, buffer.data(), length)) return {};
    key.Close();
    return TextUpToZero(buffer);
}

}  // namespace ordelin::keyops
