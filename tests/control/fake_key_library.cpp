/*
 * Plays the key library in memory, so that tests can set up tokens, make chosen calls fail and
 * compare the exact sequence of calls. Callers get the entry points through Open and Symbol, and
 * each entry point reaches the current FakeKeyLibrary through a global pointer. Calls that can
 * fail on demand first ask whether a configured fault decides them, otherwise work on the token
 * behind the handle, and then record an event with the result. A handle leads to a slot and the
 * slot to a token, so a token must be inserted before its slot can be connected. The helpers at
 * the end supply key bytes and the expected events of a slot scan.
 */
#include "tests/control/fake_key_library.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "keydev/call_guard.h"

namespace ordelin::testing {

namespace {

// The entry points are plain functions without an object argument, so this pointer is their only
// way to the fake. It names the one constructed last.
FakeKeyLibrary* activeFake = nullptr;
// Only the address matters: Symbol and Release compare against it to recognise the module.
int fakeModule = 0;  // the address handed out as the module

using Phase = Fault::Phase;

std::string Str(std::int32_t v) { return std::to_string(v); }

// Applies a matching fault: true when the call is decided (result in *out).
bool Faulted(const char* entry, std::int32_t file, Phase phase, std::int32_t slot,
             std::int32_t* out, std::int32_t* flag = nullptr) {
    const Fault* f = FakeKeyLibrary::Active().FindFault(entry, file, phase, slot);
    if (!f || f->length) return false;  // a length answer applies after the work
    // Both kinds of throw leave the entry point before it records its event, so such a call is
    // missing from the log.
    if (f->throws) throw std::runtime_error(std::string("fault in ") + entry);
    // An int is not derived from std::exception, so only a handler that catches everything, or an
    // int, stops it.
    if (f->throwsForeign) throw 7;
    // Gives the caller the same result and counter change as a fault contained by the call guard,
    // without causing a real one.
    if (f->faults) {
        keydev::CountContainedFault();
        *out = keydev::LIBRARY_FAULT_RESULT;
        return true;
    }
    // Only the existence check passes a flag pointer. A chosen flag comes with a success result;
    // the unwritten variant also reports success but leaves the caller's variable as it was.
    if (f->flag && flag) {
        *flag = *f->flag;
        *out = 0;
    } else if (f->flagUnwritten) {
        *out = 0;
    } else {
        *out = f->result;
    }
    return true;
}

// A length answer chosen by a fault, given after the call's own work.
void AnswerLength(const char* entry, std::int32_t file, Phase phase, std::uint32_t* length,
                  std::int32_t* rc) {
    // The fault is looked up again because Faulted let it pass. The chosen length comes with
    // success even if the call's own work failed, so a read into too small a buffer can still
    // answer 0 with a length of the test's choosing.
    const Fault* f = FakeKeyLibrary::Active().FindFault(entry, file, phase, -1);
    if (f && f->length && length) {
        *length = *f->length;
        *rc = 0;
    }
}

// ---- The entry points ---------------------------------------------------------

std::int32_t VZAPI FakeConnectDev(std::int32_t slot, KeyHandle* handle) {
    return FakeKeyLibrary::Active().Connect(slot, handle);
}

std::int32_t VZAPI FakeDisconnectDev(KeyHandle handle) {
    return FakeKeyLibrary::Active().Disconnect(handle);
}

// Recorded and answered with success, but no token changes; the same holds for the structure check
// below.
std::int32_t VZAPI FakeErase(KeyHandle) {
    FakeKeyLibrary::Active().Record("erase");
    return 0;
}
std::int32_t VZAPI FakeCheckStructure(KeyHandle) {
    FakeKeyLibrary::Active().Record("checkstructure");
    return 0;
}

std::int32_t VZAPI FakeCreateFile(KeyHandle h, VZFileId file, uint32_t r1, uint32_t r2, uint32_t r3,
                                  uint32_t size) {
    auto& lib = FakeKeyLibrary::Active();
    // Counted before the outcome is known, so a refused or faulted attempt counts as well. A test
    // that expects zero changes thereby rules out even a failed try. Write and delete do the same.
    lib.CountChange();
    std::int32_t rc = 0;
    // The handle is resolved before faults are considered, so a bad handle is counted even when a
    // fault decides the result.
    FakeToken* t = lib.TokenOf(h);
    if (!Faulted("VZCreateFile", file, Phase::Any, -1, &rc)) {
        // Nonzero r1, r2 or r3 is refused as well. A new file gets its full size at once, filled
        // with UNWRITTEN_BYTE, so a test can tell a created file from a written one.
        if (!t || r1 || r2 || r3 || t->files.count(file))
            rc = 1;  // an existing file is not replaced by creating it again
        else
            t->files[file].assign(size, UNWRITTEN_BYTE);
    }
    lib.Record("create(" + Str(file) + "," + std::to_string(size) + ")=" + Str(rc));
    return rc;
}

std::int32_t VZAPI FakeWriteFile(KeyHandle h, VZFileId file, const uint8_t* data, uint32_t length) {
    auto& lib = FakeKeyLibrary::Active();
    lib.CountChange();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    if (!Faulted("VZWriteFile", file, Phase::Any, -1, &rc)) {
        std::vector<std::uint8_t>* f = t && t->files.count(file) ? &t->files[file] : nullptr;
        // A write never makes a file grow: 25 bytes into a 24-byte file fail and change nothing. A
        // shorter write replaces only the beginning. Null data is accepted only with length 0.
        if (!f || length > f->size() || (length && !data))
            rc = 1;
        else
            std::copy(data, data + length, f->begin());
    }
    lib.Record("write(" + Str(file) + "," + std::to_string(length) + ")=" + Str(rc));
    return rc;
}

std::int32_t VZAPI FakeReadFile(KeyHandle h, VZFileId file, uint8_t* buffer, uint32_t* length) {
    auto& lib = FakeKeyLibrary::Active();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    // Saved before the call overwrites *length, so that the log shows the capacity the caller
    // offered and not the size it got back.
    const uint32_t asked = length ? *length : 0;
    // A null buffer asks for the size and any other buffer reads the content. The phase lets a
    // fault hit just one of these two calls.
    if (!Faulted("VZReadFile", file, buffer ? Phase::Read : Phase::SizeQuery, -1, &rc)) {
        std::vector<std::uint8_t>* f = t && t->files.count(file) ? &t->files[file] : nullptr;
        if (!f || !length) {
            rc = 1;
        } else if (!buffer) {
            *length = static_cast<uint32_t>(f->size());
        } else if (*length < f->size()) {
            // Too small a buffer fails without a partial copy and leaves *length as it was.
            rc = 1;
        } else {
            // The whole file is copied and *length becomes its true size: a 24-byte file read with
            // capacity 256 returns 24 and is logged as read(21,256)=0.
            std::copy(f->begin(), f->end(), buffer);
            *length = static_cast<uint32_t>(f->size());
        }
    }
    AnswerLength("VZReadFile", file, buffer ? Phase::Read : Phase::SizeQuery, length, &rc);
    lib.Record("read(" + Str(file) + "," + (buffer ? std::to_string(asked) : "null") +
               ")=" + Str(rc));
    return rc;
}

std::int32_t VZAPI FakeDeleteFile(KeyHandle h, VZFileId file) {
    auto& lib = FakeKeyLibrary::Active();
    lib.CountChange();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    // erase returns how many entries it removed, so deleting a file that is absent fails with 1.
    if (!Faulted("VZDeleteFile", file, Phase::Any, -1, &rc))
        rc = (t && t->files.erase(file)) ? 0 : 1;
    lib.Record("delete(" + Str(file) + ")=" + Str(rc));
    return rc;
}

std::int32_t VZAPI FakeHasFileExist(KeyHandle h, VZFileId file, int32_t* exists) {
    auto& lib = FakeKeyLibrary::Active();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    // Passing the flag pointer lets a fault answer with any flag value, not just 0 or 1.
    if (!Faulted("VZHasFileExist", file, Phase::Any, -1, &rc, exists)) {
        if (!t || !exists)
            rc = 1;
        else
            *exists = t->files.count(file) ? 1 : 0;
    }
    // The number after the colon is the flag as it stands after the call, so exists(20)=0:1 means
    // success and present. When the call fails it may simply be what the caller had put there.
    lib.Record("exists(" + Str(file) + ")=" + Str(rc) + ":" + (exists ? Str(*exists) : "?"));
    return rc;
}

std::int32_t VZAPI FakeVerifyUserPin(KeyHandle h, const char* pin) {
    auto& lib = FakeKeyLibrary::Active();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    // Tries are not counted, so a token never locks after wrong PINs. A null PIN fails and is
    // logged as <null>.
    if (!Faulted("VZVerifyUserPin", -1, Phase::Any, -1, &rc))
        rc = (t && pin && t->pin == pin) ? 0 : 1;
    lib.Record("verify(" + std::string(pin ? pin : "<null>") + ")=" + Str(rc));
    return rc;
}

std::int32_t VZAPI FakeChangeUserPin(KeyHandle h, const char* oldPin, const char* newPin) {
    auto& lib = FakeKeyLibrary::Active();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    if (!Faulted("VZChangeUserPin", -1, Phase::Any, -1, &rc)) {
        // The old PIN must match exactly; the new one is stored as given, with no check of its
        // length or content. Later verify calls on this token compare against it.
        if (t && oldPin && newPin && t->pin == oldPin)
            t->pin = newPin;
        else
            rc = 1;
    }
    lib.Record("change(" + std::string(oldPin ? oldPin : "<null>") + "," +
               std::string(newPin ? newPin : "<null>") + ")=" + Str(rc));
    return rc;
}

// This call and the two SO PIN calls after it record that they were made and always fail, leaving
// the token unchanged.
std::int32_t VZAPI FakeReWriteUserPin(KeyHandle, const char*) {
    FakeKeyLibrary::Active().Record("rewriteuserpin");
    return 1;
}
std::int32_t VZAPI FakeVerifySOPin(KeyHandle, const char*) {
    FakeKeyLibrary::Active().Record("verifysopin");
    return 1;
}
std::int32_t VZAPI FakeChangeSOPin(KeyHandle, const char*, const char*) {
    FakeKeyLibrary::Active().Record("changesopin");
    return 1;
}

std::int32_t VZAPI FakeGetSerial(KeyHandle h, char* buffer, uint32_t* length) {
    auto& lib = FakeKeyLibrary::Active();
    std::int32_t rc = 0;
    FakeToken* t = lib.TokenOf(h);
    const uint32_t asked = length ? *length : 0;
    if (!Faulted("VZGetSerial", -1, buffer ? Phase::Read : Phase::SizeQuery, -1, &rc)) {
        if (!t || !length) {
            rc = 1;
        } else if (!buffer) {
            *length = static_cast<uint32_t>(t->serial.size());
        } else if (*length < t->serial.size()) {
            rc = 1;
        } else {
            // Exactly the serial's bytes are copied, with no terminating zero, and the length
            // doesn't count one. A caller that needs a C string must add the terminator itself.
            std::memcpy(buffer, t->serial.data(), t->serial.size());
            *length = static_cast<uint32_t>(t->serial.size());
        }
    }
    AnswerLength("VZGetSerial", -1, buffer ? Phase::Read : Phase::SizeQuery, length, &rc);
    lib.Record(std::string("serial(") + (buffer ? std::to_string(asked) : "null") + ")=" + Str(rc));
    return rc;
}

// Both size calls succeed and report 0 bytes, whatever the token holds.
std::int32_t VZAPI FakeGetTotalSize(KeyHandle, uint32_t* size) {
    FakeKeyLibrary::Active().Record("totalsize");
    if (size) *size = 0;
    return 0;
}
std::int32_t VZAPI FakeGetFreeSize(KeyHandle, uint32_t* size) {
    FakeKeyLibrary::Active().Record("freesize");
    if (size) *size = 0;
    return 0;
}

std::int32_t VZAPI FakeSetLogType(std::int32_t type) {
    FakeKeyLibrary::Active().Record("setlog(" + Str(type) + ")");
    return 0;
}

// Symbol searches these pairs by name. An untyped address carries no signature, which is why the
// table casts each function to its PFN_ type first.
struct Export {
    const char* name;
    void* address;
};

// Same order as the binding; each entry checked against its PFN_ type.
const Export EXPORTS[] = {
    {"VZConnectDev", reinterpret_cast<void*>(static_cast<PFN_VZConnectDev>(&FakeConnectDev))},
    {"VZDisconnectDev",
     reinterpret_cast<void*>(static_cast<PFN_VZDisconnectDev>(&FakeDisconnectDev))},
    {"VZErase", reinterpret_cast<void*>(static_cast<PFN_VZErase>(&FakeErase))},
    {"VZCheckStructure",
     reinterpret_cast<void*>(static_cast<PFN_VZCheckStructure>(&FakeCheckStructure))},
    {"VZCreateFile", reinterpret_cast<void*>(static_cast<PFN_VZCreateFile>(&FakeCreateFile))},
    {"VZWriteFile", reinterpret_cast<void*>(static_cast<PFN_VZWriteFile>(&FakeWriteFile))},
    {"VZReadFile", reinterpret_cast<void*>(static_cast<PFN_VZReadFile>(&FakeReadFile))},
    {"VZDeleteFile", reinterpret_cast<void*>(static_cast<PFN_VZDeleteFile>(&FakeDeleteFile))},
    {"VZHasFileExist", reinterpret_cast<void*>(static_cast<PFN_VZHasFileExist>(&FakeHasFileExist))},
    {"VZVerifyUserPin",
     reinterpret_cast<void*>(static_cast<PFN_VZVerifyUserPin>(&FakeVerifyUserPin))},
    {"VZChangeUserPin",
     reinterpret_cast<void*>(static_cast<PFN_VZChangeUserPin>(&FakeChangeUserPin))},
    {"VZReWriteUserPin",
     reinterpret_cast<void*>(static_cast<PFN_VZReWriteUserPin>(&FakeReWriteUserPin))},
    {"VZVerifySOPin", reinterpret_cast<void*>(static_cast<PFN_VZVerifySOPin>(&FakeVerifySOPin))},
    {"VZChangeSOPin", reinterpret_cast<void*>(static_cast<PFN_VZChangeSOPin>(&FakeChangeSOPin))},
    {"VZGetSerial", reinterpret_cast<void*>(static_cast<PFN_VZGetSerial>(&FakeGetSerial))},
    {"VZGetTotalSize", reinterpret_cast<void*>(static_cast<PFN_VZGetTotalSize>(&FakeGetTotalSize))},
    {"VZGetFreeSize", reinterpret_cast<void*>(static_cast<PFN_VZGetFreeSize>(&FakeGetFreeSize))},
    {"VZSetLogType", reinterpret_cast<void*>(static_cast<PFN_VZSetLogType>(&FakeSetLogType))},
};

}  // namespace

// ---- FakeKeyLibrary ----------------------------------------------------------

FakeKeyLibrary::FakeKeyLibrary() {
    // -1 marks an empty slot; other values index m_tokens.
    m_slots.fill(-1);
    // Remembering the fake that was active lets an inner one take over for a while. This relies on
    // destruction in reverse order, as with local variables.
    m_previous = activeFake;
    activeFake = this;
}

FakeKeyLibrary::~FakeKeyLibrary() {
    if (activeFake == this) activeFake = m_previous;
}

FakeKeyLibrary& FakeKeyLibrary::Active() {
    // Throwing here turns an entry point called outside a fake's lifetime into a clear error
    // instead of a null dereference.
    if (!activeFake) throw std::logic_error("no FakeKeyLibrary is active");
    return *activeFake;
}

FakeToken& FakeKeyLibrary::Insert(std::int32_t slot, FakeToken token) {
    // Tokens are only ever appended, so the indexes held in m_slots stay valid. Filling a slot a
    // second time points it at the new token, while the old one stays reachable by its index.
    m_tokens.push_back(std::move(token));
    m_slots.at(static_cast<std::size_t>(slot)) = static_cast<int>(m_tokens.size() - 1);
    return m_tokens.back();
}

// Makes one token answer at a further slot. Both slots share the same data, so a file written
// through one is seen through the other. The index counts tokens in the order of insertion.
void FakeKeyLibrary::AlsoAt(std::int32_t slot, std::int32_t tokenIndex) {
    m_slots.at(static_cast<std::size_t>(slot)) = tokenIndex;
}

// Null means the file is absent, which differs from a file that exists with no bytes. An unknown
// token index throws.
const std::vector<std::uint8_t>* FakeKeyLibrary::File(std::int32_t id,
                                                      std::size_t tokenIndex) const {
    const auto& files = m_tokens.at(tokenIndex).files;
    auto it = files.find(id);
    return it == files.end() ? nullptr : &it->second;
}

const Fault* FakeKeyLibrary::FindFault(const std::string& entry, std::int32_t file,
                                       Fault::Phase phase, std::int32_t slot) const {
    // The first match wins, so a broad fault added early hides a narrower one behind it.
    for (const Fault& f : faults) {
        if (f.entry != entry) continue;
        if (f.file != Fault::ANY_FILE && f.file != file) continue;
        if (f.phase != Phase::Any && f.phase != phase) continue;
        // -1 in the fault matches whatever slot is given. Only connect and disconnect pass a real
        // slot, so a fault tied to one never matches the other calls.
        if (f.slot != -1 && f.slot != slot) continue;
        return &f;
    }
    return nullptr;
}

FakeToken* FakeKeyLibrary::TokenOf(KeyHandle h, std::int32_t* slot) {
    auto it = m_open.find(h);
    // An unknown or already closed handle is counted as misuse. A known handle whose slot is empty
    // also gives null, but without being counted.
    if (it == m_open.end()) {
        ++m_badHandles;
        return nullptr;
    }
    if (slot) *slot = it->second;
    // The slot is looked up on each call, so an open handle follows whatever token its slot holds
    // at that moment.
    const int index = m_slots.at(static_cast<std::size_t>(it->second));
    return index < 0 ? nullptr : &m_tokens.at(static_cast<std::size_t>(index));
}

std::int32_t FakeKeyLibrary::Connect(std::int32_t slot, KeyHandle* h) {
    std::int32_t rc = 0;
    if (!Faulted("VZConnectDev", -1, Phase::Any, slot, &rc)) {
        // The range is tested before m_slots is indexed, and this order must stay because
        // operator[] does no check of its own.
        if (slot < 0 || slot >= 7 || m_slots[static_cast<std::size_t>(slot)] < 0 || !h) {
            rc = 1;
        } else {
            *h = m_nextHandle++;
            // The handle number comes from a counter that moves on with each connect, so a closed
            // handle isn't mistaken for a newer one. A connect decided by a fault doesn't get here
            // and writes no handle.
            m_open[*h] = slot;
        }
    }
    Record("connect(" + Str(slot) + ")=" + Str(rc));
    return rc;
}

std::int32_t FakeKeyLibrary::Disconnect(KeyHandle h) {
    auto it = m_open.find(h);
    if (it == m_open.end()) {
        ++m_badHandles;
        Record("disconnect(?)");
        return 1;
    }
    // A faulted disconnect still closes: only its answer changes.
    std::int32_t rc = 0;
    const bool faulted = Faulted("VZDisconnectDev", -1, Phase::Any, it->second, &rc);
    // The result is logged only when a fault chose it: an ordinary close reads disconnect(0), a
    // faulted one has =rc after it. The slot must be read before the erase below invalidates the
    // iterator.
    Record("disconnect(" + Str(it->second) + ")" + (faulted ? "=" + Str(rc) : ""));
    m_open.erase(it);
    return rc;
}

void* FakeKeyLibrary::Open(const char* bareName) {
    // Counts tries, including those that find the library missing.
    ++opens;
    openedNames.emplace_back(bareName ? bareName : "");
    return libraryMissing ? nullptr : &fakeModule;
}

void* FakeKeyLibrary::Symbol(void* module, const char* name) {
    // Each lookup is noted before its outcome, so names that resolve to null are listed too.
    lookedUp.emplace_back(name);
    if (module != &fakeModule || missingSymbols.count(name)) return nullptr;
    for (const Export& e : EXPORTS)
        if (std::strcmp(e.name, name) == 0) return e.address;
    return nullptr;
}

void FakeKeyLibrary::Release(void* module) {
    // Only the module handed out by Open counts; a null or foreign pointer is ignored.
    if (module == &fakeModule) ++releases;
}

// ---- RecordingMessageBox -------------------------------------------------------

void RecordingMessageBox::Show(const std::string& text, const std::string& caption,
                               bool ownedByControl) {
    shown.push_back({text, caption, ownedByControl});
    // With a log attached, the box appears among the other events, so a test can check that it was
    // shown before the disconnect.
    if (m_log) m_log->push_back("box");
}

// ---- helpers -------------------------------------------------------------------

std::function<std::uint32_t(std::uint8_t*)> FixedKeyBytes(std::vector<std::uint8_t> bytes) {
    // The bytes are captured by value, so the function stays usable after the argument is gone. A
    // null pointer asks for the size; otherwise the buffer must have room for all the bytes, as
    // nothing here limits the copy.
    return [bytes](std::uint8_t* out) -> std::uint32_t {
        if (out) std::copy(bytes.begin(), bytes.end(), out);
        return static_cast<std::uint32_t>(bytes.size());
    };
}

std::function<std::uint32_t(std::uint8_t*)> FailingKeyBytes() {
    // The size question gets a normal 24, so the failure shows only when the key is to be filled:
    // 0 is returned and nothing is written.
    return [](std::uint8_t* out) -> std::uint32_t { return out ? 0 : 24; };
}

EventLog ScanEvents(std::set<std::int32_t> answering) {
    EventLog log;
    // Seven slots are tried in order, and one that answers is closed before the next is tried.
    // ScanEvents({0}) gives 8 events: connect and disconnect for slot 0, then a failed connect for
    // each of slots 1 to 6.
    for (std::int32_t slot = 0; slot < 7; ++slot) {
        if (answering.count(slot)) {
            log.push_back("connect(" + Str(slot) + ")=0");
            log.push_back("disconnect(" + Str(slot) + ")");
        } else {
            log.push_back("connect(" + Str(slot) + ")=1");
        }
    }
    return log;
}

}  // namespace ordelin::testing
