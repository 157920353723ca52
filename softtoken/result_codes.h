// Failure values of the software token's entry points. Callers need only
// "0 or not"; the distinct values are there for people reading a trace.
#ifndef ORDELIN_SOFTTOKEN_RESULT_CODES_H
#define ORDELIN_SOFTTOKEN_RESULT_CODES_H

#include <cstdint>

namespace ordelin::softtoken {

enum : int32_t {
    VZ_OK = 0,
    VZ_E_BAD_HANDLE = 1,    // unknown or closed handle
    VZ_E_BAD_ARGUMENT = 2,  // null pointer, slot out of range, nonzero reserved value,
                            // write longer than the file
    VZ_E_NO_TOKEN = 3,      // no token in the slot, or the connected token was removed
                            // or replaced by another
    VZ_E_WRONG_PIN = 4,
    VZ_E_PIN_LOCKED = 5,      // retry counter at 0: refused until the SO sets a new PIN
    VZ_E_NOT_AUTHORISED = 6,  // needs the SO PIN verified on this connection
    VZ_E_FILE_EXISTS = 7,
    VZ_E_NO_FILE = 8,
    VZ_E_NO_SPACE = 9,  // larger than the token's free space
    VZ_E_BUFFER_TOO_SMALL = 10,
    VZ_E_STORE = 11,        // the image could not be read or written, or the store is
                            // not safe to use (owner, mode, a link or a non-regular file)
    VZ_E_FAULT = 12,        // injected by a VZ_FAULTS rule
    VZ_E_CORRUPT = 13,      // the slot's image is not valid
    VZ_E_PIN_NOT_SET = 14,  // the token has no SO PIN
    VZ_E_INTERNAL = 15,     // out of memory or another unexpected failure
    VZ_E_BUSY = 16,         // another connection holds the token (it verified a PIN or
                            // changed a file and has not disconnected yet)
};

}  // namespace ordelin::softtoken

#endif
