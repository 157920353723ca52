// A scripted key device library for tests: a module loader that hands out the
// 18 entry points as plain functions dispatching to the active fake, a set of
// tokens in slots, scripted faults, and one ordered log of every call shared
// with a recording message box, so tests can check what happened in which order
// (e.g. whether a box came before or after the disconnect).
#ifndef ORDELIN_TESTS_CONTROL_FAKE_KEY_LIBRARY_H
#define ORDELIN_TESTS_CONTROL_FAKE_KEY_LIBRARY_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "control/ordelin_ctrl.h"
#include "keydev/module_loader.h"
#include "keydev/vz_hard_api.h"

namespace ordelin::testing {

// Library calls and message boxes in the order they happened. Entries:
//   connect(S)=R  disconnect(S)  setlog(T)  verify(PIN)=R  change(OLD,NEW)=R
//   exists(F)=R:FLAG  delete(F)=R  create(F,SIZE)=R  write(F,LEN)=R
//   read(F,null)=R  read(F,LEN)=R  serial(null)=R  serial(LEN)=R  box
// where S is the slot of the connection, R the returned value and LEN the
// length passed in; a disconnect that faulted is disconnect(S)=R.
using EventLog = std::vector<std::string>;

struct FakeToken {
    std::string pin = "1234";
    std::string serial = "SN-0001";
    std::map<std::int32_t, std::vector<std::uint8_t>> files;
};

// Byte a file holds after creation until it is written.
constexpr std::uint8_t UNWRITTEN_BYTE = 0xEE;

// A call to break, e.g. Fault("VZReadFile").OnFile(21).InPhase(Fault::Phase::Read).
// The first matching fault decides the call's outcome.
struct Fault {
    enum class Phase { Any, SizeQuery, Read };  // VZReadFile / VZGetSerial: no buffer or buffer
    static constexpr std::int32_t ANY_FILE = -1;

    explicit Fault(std::string entryPoint) : entry(std::move(entryPoint)) {}
    Fault OnFile(std::int32_t id) const {
        Fault f = *this;
        f.file = id;
        return f;
    }
    Fault InPhase(Phase p) const {
        Fault f = *this;
        f.phase = p;
        return f;
    }
    Fault AtSlot(std::int32_t s) const {
        Fault f = *this;
        f.slot = s;
        return f;
    }
    Fault Returning(std::int32_t r) const {
        Fault f = *this;
        f.result = r;
        return f;
    }
    Fault WithFlag(std::int32_t v) const {
        Fault f = *this;
        f.flag = v;
        return f;
    }
    Fault Throwing() const {
        Fault f = *this;
        f.throws = true;
        return f;
    }
    // Raises something that is not a std::exception, as foreign code may.
    Fault ThrowingForeign() const {
        Fault f = *this;
        f.throwsForeign = true;
        return f;
    }
    // Ends as a call in which the library faulted and the guard took the
    // fault: one contained fault counted, LIBRARY_FAULT_RESULT returned.
    Fault Faulting() const {
        Fault f = *this;
        f.faults = true;
        return f;
    }
    Fault AnsweringLength(std::uint32_t n) const {
        Fault f = *this;
        f.length = n;
        return f;
    }
    Fault LeavingFlagUnwritten() const {
        Fault f = *this;
        f.flagUnwritten = true;
        return f;
    }

    std::string entry;             // e.g. "VZHasFileExist"
    std::int32_t file = ANY_FILE;  // file id to match
    Phase phase = Phase::Any;
    std::int32_t slot = -1;            // VZConnectDev, VZDisconnectDev: slot to match
    std::int32_t result = 1;           // returned instead of doing the work
    std::optional<std::int32_t> flag;  // VZHasFileExist: return 0 with this flag instead
    bool throws = false;               // raise an exception instead
    bool throwsForeign = false;        // raise an int instead
    bool faults = false;               // fault, as the guard ends such a call
    // VZReadFile / VZGetSerial: do the work, then answer 0 with this length.
    std::optional<std::uint32_t> length;
    bool flagUnwritten = false;  // VZHasFileExist: answer 0 and leave the flag as passed
};

class FakeKeyLibrary final : public keydev::IModuleLoader {
public:
    // Becomes the library that the handed-out entry points reach, until it is
    // destroyed (the one active before it is then active again).
    FakeKeyLibrary();
    ~FakeKeyLibrary() override;
    FakeKeyLibrary(const FakeKeyLibrary&) = delete;
    FakeKeyLibrary& operator=(const FakeKeyLibrary&) = delete;

    // ---- scripting
    // Puts a token into a slot and returns it for further setup (the reference
    // lasts until the next Insert).
    FakeToken& Insert(std::int32_t slot, FakeToken token = {});
    // Makes an existing token answer at one more slot.
    void AlsoAt(std::int32_t slot, std::int32_t tokenIndex);
    void Fail(Fault fault) { faults.push_back(std::move(fault)); }

    bool libraryMissing = false;  // Open fails
    std::set<std::string> missingSymbols;
    std::vector<Fault> faults;

    // ---- observation
    FakeToken& Token(std::size_t index = 0) { return m_tokens.at(index); }
    const std::vector<std::uint8_t>* File(std::int32_t id, std::size_t tokenIndex = 0) const;
    EventLog& Log() { return m_log; }
    // Calls to file entry points (create, write, delete); reads and queries not counted.
    int FileChanges() const { return m_fileChanges; }
    int OpenConnections() const { return static_cast<int>(m_open.size()); }
    int BadHandleUses() const { return m_badHandles; }
    int opens = 0, releases = 0;
    std::vector<std::string> openedNames;
    std::vector<std::string> lookedUp;  // symbol names in lookup order

    // ---- IModuleLoader
    void* Open(const char* bareName) override;
    void* Symbol(void* module, const char* name) override;
    void Release(void* module) override;

    // Entry point bodies (called through the handed-out functions).
    static FakeKeyLibrary& Active();
    const Fault* FindFault(const std::string& entry, std::int32_t file, Fault::Phase phase,
                           std::int32_t slot) const;
    FakeToken* TokenOf(KeyHandle h, std::int32_t* slot = nullptr);
    std::int32_t Connect(std::int32_t slot, KeyHandle* h);
    std::int32_t Disconnect(KeyHandle h);
    void Record(const std::string& event) { m_log.push_back(event); }
    void CountChange() { ++m_fileChanges; }

private:
    std::vector<FakeToken> m_tokens;
    std::array<int, 7> m_slots;
    std::map<KeyHandle, std::int32_t> m_open;  // handle -> slot
    KeyHandle m_nextHandle = 100;
    EventLog m_log;
    int m_fileChanges = 0;
    int m_badHandles = 0;
    FakeKeyLibrary* m_previous = nullptr;
};

// A message box that records what was shown and adds "box" to the call log.
class RecordingMessageBox final : public IMessageBox {
public:
    struct Shown {
        std::string text;
        std::string caption;
        bool ownedByControl;
    };
    explicit RecordingMessageBox(EventLog* log = nullptr) : m_log(log) {}
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override;
    std::vector<Shown> shown;

private:
    EventLog* m_log;
};

// Key byte sources for enrolment.
std::function<std::uint32_t(std::uint8_t*)> FixedKeyBytes(std::vector<std::uint8_t> bytes);
std::function<std::uint32_t(std::uint8_t*)> FailingKeyBytes();

// The expected log of one slot scan given the slots that answer.
EventLog ScanEvents(std::set<std::int32_t> answering);

}  // namespace ordelin::testing

#endif  // ORDELIN_TESTS_CONTROL_FAKE_KEY_LIBRARY_H
