// The software token's key device library: the 18 entry points over the
// token store. Nothing about a token is cached: every call reads the slot's
// image again, so a token removed, changed or swapped by another process is
// seen at once. A connection remembers its slot and the token's id.
#include "keydev/vz_hard_api.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "softtoken/faults.h"
#include "softtoken/platform.h"
#include "softtoken/result_codes.h"
#include "softtoken/store.h"
#include "softtoken/token.h"

namespace {

using namespace ordelin::softtoken;

struct Connection {
    int slot = 0;
    TokenId tokenId{};
    bool soVerified = false;
    // Taken by the first change and kept until disconnect, so that no other
    // connection, in this process or another, changes the token in between
    // or sees the changes before they are kept. A PIN check holds the token
    // for its own call only.
    std::unique_ptr<SlotHold> hold;
    // A change failed: every change of the connection is undone at
    // disconnect, as a token aborts a transaction whose write failed.
    bool aborted = false;
};

// Process-wide state of the library, guarded by one mutex: every entry point
// runs whole under it.
class Runtime {
public:
    std::mutex mutex;
    std::map<KeyHandle, Connection> connections;

    KeyHandle NewHandle() {
        if (m_nextHandle == 0) m_nextHandle = 1;  // 0 never names a connection
        return m_nextHandle++;
    }

    // Rules are read again whenever VZ_FAULTS changes; a malformed set is
    // reported once and none of its rules applies.
    std::optional<FaultAction> MatchFault(const FaultCall& call) {
        std::optional<std::string> text = platform::GetEnv("VZ_FAULTS");
        if (text != m_faultText) {
            m_faultText = text;
            m_faults = FaultSet();
            std::string error;
            if (text && !FaultSet::Parse(*text, &m_faults, &error))
                platform::PrintError("VZ_HARD_API: VZ_FAULTS: " + error +
                                     "; no fault rule is applied\n");
        }
        return m_faults.Match(call);
    }

    void WriteTrace(const std::string& line) {
        std::optional<std::string> path = platform::GetEnv("VZ_TRACE");
        if (!path || path->empty()) return;
        if (!platform::AppendLine(*path, line) && m_traceFailures.insert(*path).second)
            platform::PrintError("VZ_HARD_API: VZ_TRACE: cannot append to " + *path + "\n");
    }

private:
    KeyHandle m_nextHandle = 1;
    std::optional<std::string> m_faultText;
    FaultSet m_faults;
    std::set<std::string> m_traceFailures;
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
        : m_runtime(TheRuntime()), m_lock(m_runtime.mutex), m_entry(entry) {
        m_line = "pid=" + std::to_string(platform::ProcessId()) + " " + entry;
    }

    Call& Add(const char* key, long long value) {
        m_line += std::string(" ") + key + "=" + std::to_string(value);
        return *this;
    }
    Call& Add(const char* key, const char* value) {
        m_line += std::string(" ") + key + "=" + value;
        return *this;
    }

    std::optional<FaultAction> Fault(std::optional<int32_t> arg = std::nullopt,
                                     std::optional<FaultStep> step = std::nullopt) {
        std::optional<FaultAction> action = m_runtime.MatchFault({m_entry, arg, step});
        if (action) {
            if (action->kind == FaultAction::Fail)
                Add("fault", "fail");
            else
                m_line += " fault=flag:" + std::to_string(action->flag);
        }
        return action;
    }

    // A rule for a step inside the call (a PIN check's writes) fires: the
    // trace line names the step.
    bool StepFails(FaultStep step, const char* name) {
        const std::optional<FaultAction> action =
            m_runtime.MatchFault({m_entry, std::nullopt, step});
        if (!action || action->kind != FaultAction::Fail) return false;
        Add("fault", (std::string(name) + ":fail").c_str());
        return true;
    }

    int32_t Return(int32_t rc) {
        Add("rc", rc);
        m_runtime.WriteTrace(m_line);
        return rc;
    }

    // The system's reason for a store failure ("/s/token-0.img: Permission
    // denied"); quotes and control characters are kept out of the line.
    void Reason(const std::string& reason) {
        if (reason.empty()) return;
        std::string text;
        for (char ch : reason) text.push_back(ch == '"' || (ch >= 0 && ch < 0x20) ? '?' : ch);
        m_line += " reason=\"" + text + "\"";
    }

    Runtime& State() { return m_runtime; }

    // The connection of handle, or VZ_E_BAD_HANDLE.
    int32_t Lookup(KeyHandle handle, Connection** out) {
        auto it = m_runtime.connections.find(handle);
        if (it == m_runtime.connections.end()) return VZ_E_BAD_HANDLE;
        *out = &it->second;
        return VZ_OK;
    }

    // As Lookup, and the connection holds its token from now until it
    // disconnects. While another connection holds it, waits a few seconds
    // (letting this process's other threads in) and then fails with
    // VZ_E_BUSY; the trace says how long it waited.
    int32_t Hold(KeyHandle handle, Connection** out);

    // As Hold, for this call only unless the connection already holds its
    // token: *hold is the hold to work under.
    int32_t HoldForCall(KeyHandle handle, Connection** out, SlotHold** hold);

private:
    // Takes a new hold on the connection's slot into *taken, unless another
    // thread's call gave the connection one meanwhile (*taken stays empty).
    int32_t Take(KeyHandle handle, Connection** out, std::unique_ptr<SlotHold>* taken);

    void Pause(std::chrono::milliseconds time) {
        m_lock.unlock();
        std::this_thread::sleep_for(time);
        m_lock.lock();
    }

    Runtime& m_runtime;
    std::unique_lock<std::mutex> m_lock;
    const char* m_entry;
    std::string m_line;
    std::unique_ptr<SlotHold> m_callHold;  // released before the library's lock
};

int32_t FromStore(StoreStatus status) {
    switch (status) {
        case StoreStatus::Ok:
            return VZ_OK;
        case StoreStatus::NoToken:
            return VZ_E_NO_TOKEN;
        case StoreStatus::Corrupt:
            return VZ_E_CORRUPT;
        case StoreStatus::Busy:
            return VZ_E_BUSY;
        default:
            return VZ_E_STORE;
    }
}

int32_t Call::Take(KeyHandle handle, Connection** out, std::unique_ptr<SlotHold>* taken) {
    Connection* c = nullptr;
    if (int32_t rc = Lookup(handle, &c)) return rc;
    const int slot = c->slot;
    const Store store = Store::FromEnvironment();
    HoldOptions options;
    options.journal = true;
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<SlotHold> hold;
    const StoreStatus status = store.Hold(
        slot, options, [this](std::chrono::milliseconds time) { Pause(time); }, &hold);
    // Other threads may have changed the connections while this one waited.
    if (int32_t rc = Lookup(handle, &c)) return rc;
    *out = c;
    if (status != StoreStatus::Ok) {
        if (status == StoreStatus::Busy)
            Add("busy_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
        Reason(store.LastReason());
        return FromStore(status);
    }
    if (c->hold) return VZ_OK;
    // A connection whose token is gone has nothing to hold.
    const SlotContent content = hold->Read();
    if (content.state != SlotState::Valid || content.image.tokenId != c->tokenId) {
        Reason(content.reason);
        if (content.state == SlotState::Corrupt) return VZ_E_CORRUPT;
        return content.state == SlotState::Unreadable ? VZ_E_STORE : VZ_E_NO_TOKEN;
    }
    *taken = std::move(hold);
    return VZ_OK;
}

int32_t Call::Hold(KeyHandle handle, Connection** out) {
    Connection* c = nullptr;
    if (int32_t rc = Lookup(handle, &c)) return rc;
    if (!c->hold) {
        std::unique_ptr<SlotHold> taken;
        if (int32_t rc = Take(handle, &c, &taken)) return rc;
        if (taken) c->hold = std::move(taken);
    }
    *out = c;
    return VZ_OK;
}

int32_t Call::HoldForCall(KeyHandle handle, Connection** out, SlotHold** hold) {
    Connection* c = nullptr;
    if (int32_t rc = Lookup(handle, &c)) return rc;
    if (!c->hold) {
        if (int32_t rc = Take(handle, &c, &m_callHold)) return rc;
    }
    *out = c;
    *hold = c->hold ? c->hold.get() : m_callHold.get();
    return VZ_OK;
}

int32_t FromPin(PinOutcome outcome) {
    // clang-format off
    switch (outcome) {
        case PinOutcome::Accepted:
            return VZ_OK;
        case PinOutcome::Wrong:
            return VZ_E_WRONG_PIN;
        case PinOutcome::Locked:
            return VZ_E_PIN_LOCKED;
        case PinOutcome::NotSet:
            return VZ_E_PIN_NOT_SET;
        case PinOutcome::NoToken:
        case PinOutcome::Swapped:
            return VZ_E_NO_TOKEN;
        case PinOutcome::Corrupt:
            return VZ_E_CORRUPT;
        case PinOutcome::Busy:
            return VZ_E_BUSY;
        case PinOutcome::Unsafe:
        case PinOutcome::IoError:
            return VZ_E_STORE;
    }
    // clang-format on
    return VZ_E_STORE;
}

// The connection's token as it is now; fails when it was removed or swapped.
int32_t ReadToken(Call& call, const Connection& connection, TokenImage* image) {
    SlotContent content =
        connection.hold ? connection.hold->Read() : Store::FromEnvironment().Read(connection.slot);
    if (content.state == SlotState::Corrupt) return VZ_E_CORRUPT;
    if (content.state == SlotState::Unreadable) {
        call.Reason(content.reason);
        return VZ_E_STORE;
    }
    if (content.state != SlotState::Valid || content.image.tokenId != connection.tokenId)
        return VZ_E_NO_TOKEN;
    *image = std::move(content.image);
    return VZ_OK;
}

// Edits the token of a connection that holds it; the change is written only
// when edit returns VZ_OK.
template <typename Edit>
int32_t ChangeToken(Call& call, const Connection& connection, Edit edit) {
    int32_t rc = VZ_OK;
    const StoreStatus status = connection.hold->Update([&](TokenImage& image) {
        if (image.tokenId != connection.tokenId) {
            rc = VZ_E_NO_TOKEN;
            return false;
        }
        rc = edit(image);
        return rc == VZ_OK;
    });
    call.Reason(connection.hold->LastReason());
    return status == StoreStatus::Ok ? rc : FromStore(status);
}

int32_t VerifyOnConnection(Call& call, const Connection& connection, SlotHold& hold, PinKind kind,
                           const char* pin,
                           const std::function<bool(TokenImage&)>& onSuccess = nullptr) {
    const auto faults = [&call](TriesStep step) {
        switch (step) {
            case TriesStep::Spend:
                return call.StepFails(FaultStep::Spend, "spend");
            case TriesStep::Sync:
                return call.StepFails(FaultStep::Sync, "sync");
            case TriesStep::Restore:
                return call.StepFails(FaultStep::Restore, "restore");
        }
        return false;
    };
    const PinOutcome outcome =
        VerifyPin(hold, &connection.tokenId, kind, pin, onSuccess, nullptr, faults);
    call.Reason(hold.LastReason());
    return FromPin(outcome);
}

// The result of a call that changes the token. A change that failed for any
// reason but a refused PIN aborts the connection's changes: they are all
// undone when it disconnects, so a failed sequence leaves the token as the
// last kept state, never half changed.
int32_t AbortOnFailure(Call& call, KeyHandle handle, int32_t rc) {
    switch (rc) {
        case VZ_OK:
        case VZ_E_BAD_HANDLE:
        case VZ_E_WRONG_PIN:
        case VZ_E_PIN_LOCKED:
        case VZ_E_PIN_NOT_SET:
        case VZ_E_NOT_AUTHORISED:
            return rc;
        default:
            break;
    }
    Connection* c = nullptr;
    if (call.Lookup(handle, &c) == VZ_OK && !c->aborted) {
        c->aborted = true;
        call.Add("aborts", "changes");
    }
    return rc;
}

// Runs the body of a changing entry point, as Guarded.
template <typename Body>
int32_t GuardedChange(Call& call, KeyHandle handle, Body body) {
    int32_t rc = VZ_E_INTERNAL;
    try {
        rc = body();
    } catch (...) {
        rc = VZ_E_INTERNAL;
    }
    return call.Return(AbortOnFailure(call, handle, rc));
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

// An entry point's call on an open connection. It does what every such call
// does before its own work, always in this order: the trace line's arguments,
// the fault rules, the handle, the caller's arguments, the SO PIN; then it
// runs the entry point's body as one guarded call, e.g.
//
//   return ConnectionCall("VZDeleteFile", handle).Trace("file", file).FaultOn(file)
//       .Change([&](Call& call, Connection& c) { ... });
class ConnectionCall {
public:
    ConnectionCall(const char* entry, KeyHandle handle) : m_call(entry), m_handle(handle) {
        m_call.Add("handle", handle);
    }

    ConnectionCall& Trace(const char* key, long long value) {
        m_call.Add(key, value);
        return *this;
    }
    ConnectionCall& Trace(const char* key, const char* value) {
        m_call.Add(key, value);
        return *this;
    }

    // What the fault rules see of the call besides its entry point.
    ConnectionCall& FaultOn(std::optional<int32_t> arg,
                            std::optional<FaultStep> step = std::nullopt) {
        m_faultArg = arg;
        m_faultStep = step;
        return *this;
    }

    // A flag rule answers the call: the call succeeds at once, with the
    // rule's flag in *out when the caller gave somewhere to put it.
    ConnectionCall& FlagTo(int32_t* out) {
        m_answersFlag = true;
        m_flagOut = out;
        return *this;
    }

    // Arguments the caller got wrong fail the call with VZ_E_BAD_ARGUMENT,
    // though only once the handle has proved good.
    ConnectionCall& Require(bool argumentsValid) {
        m_argumentsValid = m_argumentsValid && argumentsValid;
        return *this;
    }

    // The SO PIN must have been verified on this connection.
    ConnectionCall& RequireSo() {
        m_requiresSo = true;
        return *this;
    }

    // A call that only reads the token: body(call, image) with the
    // connection's token as it is now.
    template <typename Body>
    int32_t Read(Body body) {
        return Guarded(m_call, [&]() -> int32_t {
            Connection* c = nullptr;
            if (std::optional<int32_t> ended = Prologue(&c)) return *ended;
            TokenImage image;
            if (int32_t rc = ReadToken(m_call, *c, &image)) return rc;
            return body(m_call, image);
        });
    }

    // A PIN check: body(call, connection, hold), under the connection's hold
    // or one for this call only.
    template <typename Body>
    int32_t CheckPin(Body body) {
        return Guarded(m_call, [&]() -> int32_t {
            Connection* c = nullptr;
            if (std::optional<int32_t> ended = Prologue(&c)) return *ended;
            SlotHold* hold = nullptr;
            if (int32_t rc = m_call.HoldForCall(m_handle, &c, &hold)) return rc;
            return body(m_call, *c, *hold);
        });
    }

    // A change: the connection holds its token from now until it
    // disconnects, then body(call, connection); a failure aborts the
    // connection's changes (AbortOnFailure).
    template <typename Body>
    int32_t Change(Body body) {
        return GuardedChange(m_call, m_handle, [&]() -> int32_t {
            Connection* c = nullptr;
            if (std::optional<int32_t> ended = Prologue(&c)) return *ended;
            if (int32_t rc = m_call.Hold(m_handle, &c)) return rc;
            return body(m_call, *c);
        });
    }

private:
    // The call's result when a check ends it; nothing when *out is the
    // connection to work on.
    std::optional<int32_t> Prologue(Connection** out) {
        if (std::optional<FaultAction> fault = m_call.Fault(m_faultArg, m_faultStep)) {
            if (fault->kind == FaultAction::Fail || !m_answersFlag) return VZ_E_FAULT;
            if (m_flagOut != nullptr) *m_flagOut = fault->flag;
            return VZ_OK;
        }
        if (int32_t rc = m_call.Lookup(m_handle, out)) return rc;
        if (!m_argumentsValid) return VZ_E_BAD_ARGUMENT;
        if (m_requiresSo && !(*out)->soVerified) return VZ_E_NOT_AUTHORISED;
        return std::nullopt;
    }

    Call m_call;
    const KeyHandle m_handle;
    std::optional<int32_t> m_faultArg;
    std::optional<FaultStep> m_faultStep;
    bool m_answersFlag = false;
    int32_t* m_flagOut = nullptr;
    bool m_argumentsValid = true;
    bool m_requiresSo = false;
};

}  // namespace

extern "C" {

int32_t VZAPI VZConnectDev(int32_t slot, KeyHandle* handle) {
    Call call("VZConnectDev");
    call.Add("slot", slot);
    return Guarded(call, [&]() -> int32_t {
        if (call.Fault(slot)) return VZ_E_FAULT;
        if (handle == nullptr || !IsValidSlot(slot)) return VZ_E_BAD_ARGUMENT;
        const SlotContent content = Store::FromEnvironment().Read(slot);
        if (content.state == SlotState::Unreadable) {
            call.Reason(content.reason);
            return VZ_E_STORE;
        }
        if (content.state != SlotState::Valid) return VZ_E_NO_TOKEN;
        const KeyHandle h = call.State().NewHandle();
        Connection& connection = call.State().connections[h];
        connection.slot = slot;
        connection.tokenId = content.image.tokenId;
        *handle = h;
        call.Add("handle", h);
        return VZ_OK;
    });
}

int32_t VZAPI VZDisconnectDev(KeyHandle handle) {
    Call call("VZDisconnectDev");
    call.Add("handle", handle);
    return Guarded(call, [&]() -> int32_t {
        // Even a disconnect made to fail ends the connection as a normal one
        // does: its caller may never read the result, and a token left held
        // or a reported change undone later would be worse than the failure.
        const bool injected = call.Fault().has_value();
        Connection* c = nullptr;
        if (int32_t rc = call.Lookup(handle, &c)) return injected ? VZ_E_FAULT : rc;
        // The connection's changes stay (or go, after a failed change); then
        // the token is free for others.
        int32_t rc = VZ_OK;
        if (c->hold) {
            if (c->aborted) call.Add("undoes", "changes");
            const StoreStatus status = c->aborted ? c->hold->Abort() : c->hold->Commit();
            if (status != StoreStatus::Ok) {
                call.Reason(c->hold->LastReason());
                rc = VZ_E_STORE;
            }
        }
        call.State().connections.erase(handle);
        return injected ? VZ_E_FAULT : rc;
    });
}

int32_t VZAPI VZErase(KeyHandle handle) {
    return ConnectionCall("VZErase", handle).RequireSo().Change([](Call& call, Connection& c) {
        return ChangeToken(call, c, [](TokenImage& image) {
            image.files.clear();
            return VZ_OK;
        });
    });
}

int32_t VZAPI VZCheckStructure(KeyHandle handle) {
    return ConnectionCall("VZCheckStructure", handle).Read([](Call&, const TokenImage&) {
        return VZ_OK;  // reading the token has checked its whole structure
    });
}

int32_t VZAPI VZCreateFile(KeyHandle handle, VZFileId file, uint32_t reserved1, uint32_t reserved2,
                           uint32_t reserved3, uint32_t size) {
    return ConnectionCall("VZCreateFile", handle)
        .Trace("file", file)
        .Trace("size", size)
        .FaultOn(file)
        .Require(reserved1 == 0 && reserved2 == 0 && reserved3 == 0)
        .Change([&](Call& call, Connection& c) {
            return ChangeToken(call, c, [&](TokenImage& image) {
                if (image.files.count(file)) return VZ_E_FILE_EXISTS;
                if (size > image.FreeSpace() || image.files.size() >= MAX_FILES)
                    return VZ_E_NO_SPACE;
                image.files.emplace(file, ordelin::SecureBytes(size, 0));
                return VZ_OK;
            });
        });
}

int32_t VZAPI VZWriteFile(KeyHandle handle, VZFileId file, const uint8_t* data, uint32_t length) {
    return ConnectionCall("VZWriteFile", handle)
        .Trace("file", file)
        .Trace("length", length)
        .FaultOn(file)
        .Require(data != nullptr || length == 0)
        .Change([&](Call& call, Connection& c) {
            return ChangeToken(call, c, [&](TokenImage& image) {
                auto it = image.files.find(file);
                if (it == image.files.end()) return VZ_E_NO_FILE;
                if (length > it->second.size()) return VZ_E_BAD_ARGUMENT;
                if (length != 0) std::memcpy(it->second.data(), data, length);
                return VZ_OK;
            });
        });
}

int32_t VZAPI VZReadFile(KeyHandle handle, VZFileId file, uint8_t* buffer, uint32_t* length) {
    return ConnectionCall("VZReadFile", handle)
        .Trace("file", file)
        .Trace("buffer", buffer ? "yes" : "none")
        .FaultOn(file, buffer ? FaultStep::Read : FaultStep::Size)
        .Require(length != nullptr)
        .Read([&](Call& call, const TokenImage& image) -> int32_t {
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
    return ConnectionCall("VZDeleteFile", handle)
        .Trace("file", file)
        .FaultOn(file)
        .Change([&](Call& call, Connection& c) {
            return ChangeToken(call, c, [&](TokenImage& image) {
                return image.files.erase(file) ? VZ_OK : VZ_E_NO_FILE;
            });
        });
}

int32_t VZAPI VZHasFileExist(KeyHandle handle, VZFileId file, int32_t* exists) {
    return ConnectionCall("VZHasFileExist", handle)
        .Trace("file", file)
        .FaultOn(file)
        .FlagTo(exists)
        .Require(exists != nullptr)
        .Read([&](Call& call, const TokenImage& image) -> int32_t {
            *exists = image.files.count(file) ? 1 : 0;
            call.Add("exists", *exists);
            return VZ_OK;
        });
}

int32_t VZAPI VZVerifyUserPin(KeyHandle handle, const char* pin) {
    return ConnectionCall("VZVerifyUserPin", handle)
        .Require(pin != nullptr)
        .CheckPin([&](Call& call, Connection& c, SlotHold& hold) {
            return VerifyOnConnection(call, c, hold, PinKind::User, pin);
        });
}

int32_t VZAPI VZChangeUserPin(KeyHandle handle, const char* oldPin, const char* newPin) {
    return ConnectionCall("VZChangeUserPin", handle)
        .Require(oldPin != nullptr && newPin != nullptr)
        .Change([&](Call& call, Connection& c) {
            return VerifyOnConnection(call, c, *c.hold, PinKind::User, oldPin,
                                      [&](TokenImage& image) {
                                          return SetPin(&image.userPin, image.userPin.maxTries,
                                                        image.kdfIterations, newPin);
                                      });
        });
}

int32_t VZAPI VZReWriteUserPin(KeyHandle handle, const char* newPin) {
    return ConnectionCall("VZReWriteUserPin", handle)
        .Require(newPin != nullptr)
        .RequireSo()
        .Change([&](Call& call, Connection& c) {
            return ChangeToken(call, c, [&](TokenImage& image) {
                // The counter restarts at its limit, which also lifts a lockout.
                return SetPin(&image.userPin, image.userPin.maxTries, image.kdfIterations, newPin)
                           ? VZ_OK
                           : VZ_E_STORE;
            });
        });
}

int32_t VZAPI VZVerifySOPin(KeyHandle handle, const char* soPin) {
    return ConnectionCall("VZVerifySOPin", handle)
        .Require(soPin != nullptr)
        .CheckPin([&](Call& call, Connection& c, SlotHold& hold) {
            c.soVerified = false;  // a failed check withdraws an earlier success
            const int32_t rc = VerifyOnConnection(call, c, hold, PinKind::So, soPin);
            c.soVerified = rc == VZ_OK;
            return rc;
        });
}

int32_t VZAPI VZChangeSOPin(KeyHandle handle, const char* oldPin, const char* newPin) {
    return ConnectionCall("VZChangeSOPin", handle)
        .Require(oldPin != nullptr && newPin != nullptr)
        .Change([&](Call& call, Connection& c) {
            return VerifyOnConnection(
                call, c, *c.hold, PinKind::So, oldPin, [&](TokenImage& image) {
                    return SetPin(&image.soPin, image.soPin.maxTries, image.kdfIterations, newPin);
                });
        });
}

int32_t VZAPI VZGetSerial(KeyHandle handle, char* buffer, uint32_t* length) {
    return ConnectionCall("VZGetSerial", handle)
        .Trace("buffer", buffer ? "yes" : "none")
        .FaultOn(std::nullopt, buffer ? FaultStep::Read : FaultStep::Size)
        .Require(length != nullptr)
        .Read([&](Call& call, const TokenImage& image) -> int32_t {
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
    return ConnectionCall("VZGetTotalSize", handle)
        .Require(size != nullptr)
        .Read([&](Call& call, const TokenImage& image) -> int32_t {
            *size = image.capacity;
            call.Add("size", *size);
            return VZ_OK;
        });
}

int32_t VZAPI VZGetFreeSize(KeyHandle handle, uint32_t* size) {
    return ConnectionCall("VZGetFreeSize", handle)
        .Require(size != nullptr)
        .Read([&](Call& call, const TokenImage& image) -> int32_t {
            *size = image.FreeSpace();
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
