// WebVerifyPin and WebChangeUserPin: the token judges every PIN; we keep none.
#include "keydev/key_access.h"
#include "keyops/key_operations.h"

namespace ordelin::keyops {

using namespace keydev;

std::int32_t VerifyPin(const KeyLibrary& lib, IErrorReporter& rep, const std::string& pin) {
    // The access step's PIN check is the whole method.
    KeyAccess access = OpenSingleKey(lib, VERIFY_PIN_ACCESS, rep, pin.c_str());
    if (!access) return access.failureResult;
    access.connection.Close();
    return 0;
}

std::int32_t ChangeUserPin(const KeyLibrary& lib, IErrorReporter& rep, const std::string& oldPin,
                           const std::string& newPin) {
    // No PIN check first: the token's change alone accepts or refuses the old PIN.
    KeyAccess access = OpenSingleKey(lib, CHANGE_USER_PIN_ACCESS, rep);
    if (!access) return access.failureResult;
    KeyConnection& key = access.connection;
    if (!key.ChangeUserPin(oldPin.c_str(), newPin.c_str())) {
        FailAfterDisconnect(key, rep, Report(ERR_CHANGE_PIN));
        return 1;
    }
    key.Close();
    return 0;
}

}  // namespace ordelin::keyops
