// The software token's key device library: the 18 entry points over the
// token store. Nothing about a token is cached: every call reads the slot's
// image again, so a token removed, changed or swapped by another process is
// seen at once. A connection remembers its slot and the token's id.
#include "keydev/vz_hard_api.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "softtoken/faults.h"
#include "softtoken/platform.h"
#include "softtoken/result_codes.h"
#include "softtoken/store.h"
#include "softtoken/token.h"

namespace {

using namespace ordelin::softtoken;

struct Connection {
    int slot = 0;
    TokenId token_id{};
    bool so_verified = false;
};

// Process-wide state of the library, guarded by one mutex: every entry point
// runs whole under it.
class Runtime {
public:
    std::mutex mutex;
    std::map<KeyHandle, Connection> connections;

    KeyHandle NewHandle() {
        if (next_handle_ == 0) next_handle_ = 1;  // 0 never names a connection
        return next_handle_++;
    }

    // Rules are read again whenever VZ_FAULTS changes; a malformed set is
    // reported once and none of its rules applies.
    std::optional<FaultAction> MatchFault(const FaultCall& call) {
        std::optional<std::string> text = platform::GetEnv("VZ_FAULTS");
        if (text != fault_text_) {
            fault_text_ = text;
            faults_ = FaultSet();
            std::string error;
            if (text && !FaultSet::Parse(*text, &faults_, &error))
                platform::PrintError("VZ_HARD_API: VZ_FAULTS: " + error +
                                     "; no fault rule is applied\n");
        }
        return faults_.Match(call);
    }

    void WriteTrace(const std::string& line) {
        std::optional<std::string> path = platform::GetEnv("VZ_TRACE");
        if (!path || path->empty()) return;
        if (!platform::AppendLine(*path, line) && trace_failures_.insert(*path).second)
            platform::PrintError("VZ_HARD_API: VZ_TRACE: cannot append to " + *path + "\n");
    }

private:
    KeyHandle next_handle_ = 1;
    std::optional<std::string> fault_text_;
    FaultSet faults_;
    std::set<std::string> trace_failures_;
};

Runtime& TheRuntime() {
    static Runtime runtime;
    return runtime;
}

// One entry-point call: holds the library's lock, checks the fault rules and
// writes the trace line (names, handles, ids, sizes, result; never a PIN or
// file content).
class Call {
public:
    explicit Call(const char* entry)
        : runtime_(TheRuntime()), lock_(runtime_.mutex), entry_(entry) {
        line_ = "pid=" + std::to_string(platform::ProcessId()) + " " + entry;
    }

    Call& Add(const char* key, long long value) {
        line_ += std::string(" ") + key + "=" + std::to_string(value);
        return *this;
    }
    Call& Add(const char* key, const char* value) {
        line_ += std::string(" ") + key + "=" + value;
        return *this;
    }

    std::optional<FaultAction> Fault(std::optional<int32_t> arg = std::nullopt,
                                     std::optional<FaultStep> step = std::nullopt) {
        std::optional<FaultAction> action = runtime_.MatchFault({entry_, arg, step});
        if (action) {
            if (action->kind == FaultAction::kFail)
                Add("fault", "fail");
            else
                line_ += " fault=flag:" + std::to_string(action->flag);
        }
        return action;
    }

    int32_t Return(int32_t rc) {
        Add("rc", rc);
        runtime_.WriteTrace(line_);
        return rc;
    }

    Runtime& runtime() { return runtime_; }

    Connection* Find(KeyHandle handle) {
        auto it = runtime_.connections.find(handle);
        return it == runtime_.connections.end() ? nullptr : &it->second;
    }

private:
    Runtime& runtime_;
    std::lock_guard<std::mutex> lock_;
    const char* entry_;
    std::string line_;
};

int32_t FromStore(StoreStatus status) {
    switch (status) {
        case StoreStatus::kOk:
            return VZ_OK;
        case StoreStatus::kNoToken:
            return VZ_E_NO_TOKEN;
        case StoreStatus::kCorrupt:
            return VZ_E_CORRUPT;
        default:
            return VZ_E_STORE;
    }
}

int32_t FromPin(PinOutcome outcome) {
    switch (outcome) {
        case PinOutcome::kAccepted:
            return VZ_OK;
        case PinOutcome::kWrong:
            return VZ_E_WRONG_PIN;
        case PinOutcome::kLocked:
            return VZ_E_PIN_LOCKED;
        case PinOutcome::kNotSet:
            return VZ_E_PIN_NOT_SET;
        case PinOutcome::kNoToken:
        case PinOutcome::kSwapped:
            return VZ_E_NO_TOKEN;
        case PinOutcome::kCorrupt:
            return VZ_E_CORRUPT;
        case PinOutcome::kIoError:
            return VZ_E_STORE;
    }
    return VZ_E_STORE;
}

// The connection's token as it is now; fails when it was removed or swapped.
int32_t ReadToken(const Connection& connection, TokenImage* image) {
    SlotContent content = Store::FromEnvironment().Read(connection.slot);
    if (content.state == SlotState::kCorrupt) return VZ_E_CORRUPT;
    if (content.state == SlotState::kUnreadable) return VZ_E_STORE;
    if (content.state != SlotState::kValid || content.image.token_id != connection.token_id)
        return VZ_E_NO_TOKEN;
    *image = std::move(content.image);
    return VZ_OK;
}

// Edits the connection's token under the slot's lock; the change is written
// only when edit returns VZ_OK.
template <typename Edit>
int32_t ChangeToken(const Connection& connection, Edit edit) {
    int32_t rc = VZ_OK;
    const StoreStatus status =
        Store::FromEnvironment().Update(connection.slot, [&](TokenImage& image) {
            if (image.token_id != connection.token_id) {
                rc = VZ_E_NO_TOKEN;
                return false;
            }
            rc = edit(image);
            return rc == VZ_OK;
        });
    return status == StoreStatus::kOk ? rc : FromStore(status);
}

int32_t VerifyOnConnection(const Connection& connection, PinKind kind, const char* pin,
                           const std::function<bool(TokenImage&)>& on_success = nullptr) {
    Store store = Store::FromEnvironment();
    return FromPin(VerifyPin(store, connection.slot, &connection.token_id, kind, pin, on_success));
}

// Runs the body of an entry point; no exception crosses the C interface.
template <typename Body>
int32_t Guarded(Call& call, Body body) {
    try {
        return call.Return(body());
    } catch (...) {
        return call.Return(VZ_E_INTERNAL);
    }
}

}  // namespace

extern "C" {

int32_t VZAPI VZConnectDev(int32_t slot, KeyHandle* handle) {
    Call call("VZConnectDev");
    call.Add("slot", slot);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(slot)) return VZ_E_FAULT;
        if (handle == nullptr || !IsValidSlot(slot)) return VZ_E_BAD_ARGUMENT;
        const SlotContent content = Store::FromEnvironment().Read(slot);
        if (content.state != SlotState::kValid) return VZ_E_NO_TOKEN;
        const KeyHandle h = call.runtime().NewHandle();
        call.runtime().connections[h] = Connection{slot, content.image.token_id, false};
        *handle = h;
        call.Add("handle", h);
        return VZ_OK;
    });
}

int32_t VZAPI VZDisconnectDev(KeyHandle handle) {
    Call call("VZDisconnectDev");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        return call.runtime().connections.erase(handle) ? VZ_OK : VZ_E_BAD_HANDLE;
    });
}

int32_t VZAPI VZErase(KeyHandle handle) {
    Call call("VZErase");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (!c->so_verified) return VZ_E_NOT_AUTHORISED;
        return ChangeToken(*c, [](TokenImage& image) {
            image.files.clear();
            return VZ_OK;
        });
    });
}

int32_t VZAPI VZCheckStructure(KeyHandle handle) {
    Call call("VZCheckStructure");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        TokenImage image;
        return ReadToken(*c, &image);  // the parser checks the whole structure
    });
}

int32_t VZAPI VZCreateFile(KeyHandle handle, VZFileId file, uint32_t reserved1, uint32_t reserved2,
                           uint32_t reserved3, uint32_t size) {
    Call call("VZCreateFile");
    call.Add("handle", handle).Add("file", file).Add("size", size);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(file)) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (reserved1 != 0 || reserved2 != 0 || reserved3 != 0) return VZ_E_BAD_ARGUMENT;
        return ChangeToken(*c, [&](TokenImage& image) {
            if (image.files.count(file)) return VZ_E_FILE_EXISTS;
            if (size > image.free_space() || image.files.size() >= kMaxFiles) return VZ_E_NO_SPACE;
            image.files.emplace(file, ordelin::SecureBytes(size, 0));
            return VZ_OK;
        });
    });
}

int32_t VZAPI VZWriteFile(KeyHandle handle, VZFileId file, const uint8_t* data, uint32_t length) {
    Call call("VZWriteFile");
    call.Add("handle", handle).Add("file", file).Add("length", length);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(file)) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (data == nullptr && length != 0) return VZ_E_BAD_ARGUMENT;
        return ChangeToken(*c, [&](TokenImage& image) {
            auto it = image.files.find(file);
            if (it == image.files.end()) return VZ_E_NO_FILE;
            if (length > it->second.size()) return VZ_E_BAD_ARGUMENT;
            if (length != 0) std::memcpy(it->second.data(), data, length);
            return VZ_OK;
        });
    });
}

int32_t VZAPI VZReadFile(KeyHandle handle, VZFileId file, uint8_t* buffer, uint32_t* length) {
    Call call("VZReadFile");
    call.Add("handle", handle).Add("file", file).Add("buffer", buffer ? "yes" : "none");
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(file, buffer ? FaultStep::kRead : FaultStep::kSize)) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (length == nullptr) return VZ_E_BAD_ARGUMENT;
        TokenImage image;
        if (int32_t rc = ReadToken(*c, &image)) return rc;
        auto it = image.files.find(file);
        if (it == image.files.end()) return VZ_E_NO_FILE;
        const auto size = static_cast<uint32_t>(it->second.size());
        if (buffer != nullptr) {
            if (*length < size) return VZ_E_BUFFER_TOO_SMALL;
            if (size != 0) std::memcpy(buffer, it->second.data(), size);
        }
        *length = size;
        call.Add("length", size);
        return VZ_OK;
    });
}

int32_t VZAPI VZDeleteFile(KeyHandle handle, VZFileId file) {
    Call call("VZDeleteFile");
    call.Add("handle", handle).Add("file", file);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(file)) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        return ChangeToken(
            *c, [&](TokenImage& image) { return image.files.erase(file) ? VZ_OK : VZ_E_NO_FILE; });
    });
}

int32_t VZAPI VZHasFileExist(KeyHandle handle, VZFileId file, int32_t* exists) {
    Call call("VZHasFileExist");
    call.Add("handle", handle).Add("file", file);
    return Guarded(call, [&]() -> int32_t {
        if (std::optional<FaultAction> fault = call.Fault(file)) {
            if (fault->kind == FaultAction::kFail) return VZ_E_FAULT;
            if (exists) *exists = fault->flag;
            return VZ_OK;
        }
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (exists == nullptr) return VZ_E_BAD_ARGUMENT;
        TokenImage image;
        if (int32_t rc = ReadToken(*c, &image)) return rc;
        *exists = image.files.count(file) ? 1 : 0;
        call.Add("exists", *exists);
        return VZ_OK;
    });
}

int32_t VZAPI VZVerifyUserPin(KeyHandle handle, const char* pin) {
    Call call("VZVerifyUserPin");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (pin == nullptr) return VZ_E_BAD_ARGUMENT;
        return VerifyOnConnection(*c, PinKind::kUser, pin);
    });
}

int32_t VZAPI VZChangeUserPin(KeyHandle handle, const char* old_pin, const char* new_pin) {
    Call call("VZChangeUserPin");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (old_pin == nullptr || new_pin == nullptr) return VZ_E_BAD_ARGUMENT;
        return VerifyOnConnection(*c, PinKind::kUser, old_pin, [&](TokenImage& image) {
            return SetPin(&image.user_pin, image.user_pin.max_tries, image.kdf_iterations, new_pin);
        });
    });
}

int32_t VZAPI VZReWriteUserPin(KeyHandle handle, const char* new_pin) {
    Call call("VZReWriteUserPin");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (new_pin == nullptr) return VZ_E_BAD_ARGUMENT;
        if (!c->so_verified) return VZ_E_NOT_AUTHORISED;
        return ChangeToken(*c, [&](TokenImage& image) {
            // The counter restarts at its limit, which also lifts a lockout.
            return SetPin(&image.user_pin, image.user_pin.max_tries, image.kdf_iterations, new_pin)
                       ? VZ_OK
                       : VZ_E_STORE;
        });
    });
}

int32_t VZAPI VZVerifySOPin(KeyHandle handle, const char* so_pin) {
    Call call("VZVerifySOPin");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (so_pin == nullptr) return VZ_E_BAD_ARGUMENT;
        c->so_verified = false;  // a failed check withdraws an earlier success
        const int32_t rc = VerifyOnConnection(*c, PinKind::kSo, so_pin);
        c->so_verified = rc == VZ_OK;
        return rc;
    });
}

int32_t VZAPI VZChangeSOPin(KeyHandle handle, const char* old_pin, const char* new_pin) {
    Call call("VZChangeSOPin");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (old_pin == nullptr || new_pin == nullptr) return VZ_E_BAD_ARGUMENT;
        return VerifyOnConnection(*c, PinKind::kSo, old_pin, [&](TokenImage& image) {
            return SetPin(&image.so_pin, image.so_pin.max_tries, image.kdf_iterations, new_pin);
        });
    });
}

int32_t VZAPI VZGetSerial(KeyHandle handle, char* buffer, uint32_t* length) {
    Call call("VZGetSerial");
    call.Add("handle", handle).Add("buffer", buffer ? "yes" : "none");
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(std::nullopt, buffer ? FaultStep::kRead : FaultStep::kSize))
            return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (length == nullptr) return VZ_E_BAD_ARGUMENT;
        TokenImage image;
        if (int32_t rc = ReadToken(*c, &image)) return rc;
        const auto size = static_cast<uint32_t>(image.serial.size());
        if (buffer != nullptr) {
            if (*length < size) return VZ_E_BUFFER_TOO_SMALL;
            std::memcpy(buffer, image.serial.data(), size);
            if (*length > size) buffer[size] = '\0';
        }
        *length = size;
        call.Add("length", size);
        return VZ_OK;
    });
}

int32_t VZAPI VZGetTotalSize(KeyHandle handle, uint32_t* size) {
    Call call("VZGetTotalSize");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (size == nullptr) return VZ_E_BAD_ARGUMENT;
        TokenImage image;
        if (int32_t rc = ReadToken(*c, &image)) return rc;
        *size = image.capacity;
        call.Add("size", *size);
        return VZ_OK;
    });
}

int32_t VZAPI VZGetFreeSize(KeyHandle handle, uint32_t* size) {
    Call call("VZGetFreeSize");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault()) return VZ_E_FAULT;
        Connection* c = call.Find(handle);
        if (!c) return VZ_E_BAD_HANDLE;
        if (size == nullptr) return VZ_E_BAD_ARGUMENT;
        TokenImage image;
        if (int32_t rc = ReadToken(*c, &image)) return rc;
        *size = image.free_space();
        call.Add("size", *size);
        return VZ_OK;
    });
}

int32_t VZAPI VZSetLogType(int32_t type) {
    Call call("VZSetLogType");
    call.Add("type", type);
    return Guarded(call, [&]() -> int32_t {
        // Every log type is accepted; the software token's only log is the trace.
        return call.Fault() ? VZ_E_FAULT : VZ_OK;
    });
}

}  // extern "C"
