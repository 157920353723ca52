// vzkey: administers the software token's store (create and remove tokens,
// look at them, read and write their files, unblock a user PIN).
//
// Exit status: 0 success, 1 the operation failed (no token, corrupt image,
// wrong SO PIN, ...), 2 the command line is wrong (bad slot, bad hex, ...).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cmdline/command_line.h"
#include "ordelin_version.h"
#include "softtoken/image.h"
#include "softtoken/platform.h"
#include "softtoken/store.h"
#include "softtoken/token.h"

namespace {

using namespace ordelin::softtoken;
namespace cmdline = ordelin::cmdline;

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// A failure with its message and exit status.
struct Failure {
    // Becomes the return value of main. Failure does not derive from std::exception, so main
    // catches it in a handler of its own.
    int status;
    std::string message;
};

// Builds the failure without throwing it. Callers write throw Usage(...) or throw Failed(...),
// which keeps the jump visible where it happens.
Failure Usage(std::string message) { return {EXIT_USAGE, std::move(message)}; }
Failure Failed(std::string message) { return {EXIT_FAILED, std::move(message)}; }

// Accepts a text only when the whole of it is one number from min to max, in decimal or with a 0x
// prefix. "0x10" gives 16, while "010" gives 10 because a leading zero does not select octal. On
// false, *out is left as it was.
bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
    // The longest decimal long long, -9223372036854775808, has exactly 20 characters, so longer
    // texts need no conversion.
    if (text.empty() || text.size() > 20) return false;
    // More than two characters are required, so a bare "0x" is taken as decimal, where conversion
    // stops at the x and the end test refuses it.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure here.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    // Comparing end with the end of the string refuses trailing characters, as in "12a", and also
    // a text in which nothing was converted.
    if (errno != 0 || end != text.c_str() + text.size() || v < min || v > max) return false;
    // strtoll skips leading blanks and takes a plus sign. This test refuses " 5" and "+5", so a
    // number has to begin with a digit or a minus.
    if (!hex && !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    *out = v;
    return true;
}

// The range check comes before the cast, so the conversion to int cannot change the value and
// callers get a slot number the store knows.
int ParseSlot(const std::string& text) {
    long long slot = 0;
    if (!ParseNumber(text, 0, SLOT_COUNT - 1, &slot))
        throw Usage("bad slot '" + text + "': slots are 0 to " + std::to_string(SLOT_COUNT - 1));
    return static_cast<int>(slot);
}

// Negative ids are valid, but hex is read as a plain value and not as a bit pattern: 0xFFFFFFFF is
// 4294967295, above INT32_MAX, and is refused, while the same 32 bits written as -1 are accepted.
int32_t ParseFileId(const std::string& text) {
    long long id = 0;
    if (!ParseNumber(text, INT32_MIN, INT32_MAX, &id))
        throw Usage("bad file id '" + text + "': a 32-bit integer is expected");
    return static_cast<int32_t>(id);
}

// max is itself a uint32_t, so a number that passes the range check fits the result. The text in
// what names the option in the error message.
uint32_t ParseCount(const std::string& what, const std::string& text, uint32_t max) {
    long long v = 0;
    if (!ParseNumber(text, 0, max, &v))
        throw Usage("bad " + what + " '" + text + "': 0 to " + std::to_string(max) + " expected");
    return static_cast<uint32_t>(v);
}

// Returns 0 to 15, or -1 for anything else, which ParseHex relies on to spot a bad digit: 'c'
// gives 12, 'g' gives -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns pairs of digits in either case into bytes, so "4a0F" becomes 0x4A, 0x0F. An empty text
// gives no bytes and is not an error, which lets the write command store an empty file.
ordelin::SecureBytes ParseHex(const std::string& text) {
    // Must come before the loop, which reads text[i + 1] and would otherwise run past the last
    // digit.
    if (text.size() % 2 != 0) throw Usage("bad hex: an even number of hex digits is expected");
    ordelin::SecureBytes bytes;
    // With the final size reserved, the loop fills one block and does not leave partial copies
    // behind in blocks it has outgrown.
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            throw Usage("bad hex: '" + text.substr(i, 2) + "' at offset " + std::to_string(i) +
                        " is not two hex digits");
        // The shift binds tighter than the or, so digits 4 and 10 give 64 + 10 = 74, which is
        // 0x4A.
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

// The inverse of ParseHex, in upper case with no separators. Output of the read command can
// therefore be given back to the write command as its HEX argument.
std::string ToHex(const uint8_t* data, size_t size) {
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High half first: 0x4A is printed as '4' then 'A', and 0x0F keeps its leading zero, so
        // each byte takes two characters.
        out.push_back(DIGITS[data[i] >> 4]);
        out.push_back(DIGITS[data[i] & 15]);
    }
    return out;
}

// The serial as a quoted text, bytes outside printable ASCII as \xNN.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    // Taken as unsigned char, so bytes from 0x80 up compare as 128 to 255 and the address of c can
    // be passed to ToHex as a byte pointer.
    for (unsigned char c : text) {
        // Escaping the backslash as well as the quote keeps the output unambiguous: a serial that
        // contains the four characters \x0A prints as \\x0A, while a real newline prints as \x0A.
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            // Also applies to each byte of a multi-byte character, so a UTF-8 serial is shown byte
            // by byte. Control bytes cannot break the one-line listing.
            out += "\\x" + ToHex(&c, 1);
        }
    }
    return out + "\"";
}

// The order of the tests matters. A PIN that was not set has no count worth showing, and maxTries
// of 0 stands for no limit, so both are settled before the lock and the remaining tries are looked
// at.
std::string PinState(const PinRecord& pin) {
    if (!pin.set) return "not set";
    if (pin.maxTries == 0) return "unlimited tries";
    if (pin.Locked()) return "LOCKED (0 of " + std::to_string(pin.maxTries) + " tries left)";
    return std::to_string(pin.triesLeft) + " of " + std::to_string(pin.maxTries) + " tries left";
}

std::string SlotName(int slot) { return "slot " + std::to_string(slot); }

// The token in the slot, or the reason there is none.
TokenImage LoadToken(const Store& store, int slot) {
    // Takes no hold on the slot itself. It either returns a valid image or throws a Failure with
    // status 1, so callers need no check of their own.
    SlotContent content = store.Read(slot);
    switch (content.state) {
        case SlotState::Valid:
            // The image is a member of a local and would be copied without the explicit move.
            return std::move(content.image);
        case SlotState::Empty:
            throw Failed(SlotName(slot) + ": no token");
        case SlotState::Corrupt:
            throw Failed(SlotName(slot) + ": corrupt image (" + Describe(content.error) + ")");
        case SlotState::Unreadable:
            throw Failed(SlotName(slot) + ": cannot be read: " + content.reason);
    }
    // Reached only if the state is none of the four enumerators. It keeps the function from
    // running off its end without a result.
    throw Failed(SlotName(slot) + ": no token");
}

// The failure for a store status, with the system's reason when there is one.
Failure StoreFailure(int slot, StoreStatus status, const std::string& reason) {
    // Builds texts of the form "slot 3: status: reason", dropping the last part when the store
    // gave no reason.
    std::string message = SlotName(slot) + ": " + Describe(status);
    if (!reason.empty()) message += ": " + reason;
    return Failed(message);
}

// How a command takes its slot's lock: whether a missing store folder is made,
// and whether a copy a dead holder left is put back first or left as it is.
enum class MissingStore { Refuse, Create };
// PlayBack is the default of HoldSlot. Undo is the one command that passes Leave, because a copy
// put back while taking the lock would be gone before it could be shown or discarded.
enum class DeadHolderCopy { PlayBack, Leave };

// The slot's lock, for one command.
std::unique_ptr<SlotHold> HoldSlot(const Store& store, int slot, MissingStore missing,
                                   DeadHolderCopy copy = DeadHolderCopy::PlayBack) {
    std::unique_ptr<SlotHold> hold;
    HoldOptions options;
    options.create = missing == MissingStore::Create;
    options.playBack = copy == DeadHolderCopy::PlayBack;
    // The store is handed the way to wait and this function supplies a plain sleep of the thread.
    // The hold comes back through the last argument.
    const StoreStatus status = store.Hold(
        slot, options, [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); },
        &hold);
    if (status != StoreStatus::Ok) throw StoreFailure(slot, status, store.LastReason());
    // The caller owns the hold and keeps the slot locked for as long as it keeps this object, so
    // commands let it live to the end of their work.
    return hold;
}

// Runs an edit under the slot's lock, turning refusals into failures.
void Edit(Store& store, int slot,
          const std::function<std::optional<std::string>(TokenImage&)>& edit) {
    // An edit presumes a token, so a missing store folder is refused here and not created.
    std::unique_ptr<SlotHold> hold = HoldSlot(store, slot, MissingStore::Refuse);
    std::optional<std::string> refusal;
    // The edit returns nothing to accept its changes or a text to refuse them. The text is kept in
    // refusal, outside the callback, because Update takes just a bool: true to go on, false to
    // stop.
    StoreStatus status = hold->Update([&](TokenImage& image) {
        refusal = edit(image);
        return !refusal;
    });
    if (status == StoreStatus::Corrupt || status == StoreStatus::NoToken) {
        hold.reset();
        LoadToken(store, slot);  // throws with the reason
    }
    if (status != StoreStatus::Ok) throw StoreFailure(slot, status, hold->LastReason());
    // Looked at after the store status, so a failure of the store is reported in preference to a
    // refusal by the edit.
    if (refusal) throw Failed(SlotName(slot) + ": " + *refusal);
}

// One set of raw texts shared by the commands. main binds the parser to these fields and each
// command converts the ones it uses, so bad numbers get the messages of ParseSlot, ParseFileId and
// ParseCount.
struct Options {
    std::string store;
    std::string slot;
    std::string file;
    // In the optional fields nullopt means not given, which differs from empty: a HEX that is
    // given but empty writes a file of zero bytes, while a missing HEX without --file is a usage
    // error.
    std::optional<std::string> hex;
    std::optional<std::string> inputFile;
    std::optional<std::string> serial;
    std::optional<std::string> serialHex;
    std::string pin;
    // Shared by init, where leaving it out makes a token with no SO PIN, and unblock, where the
    // parser requires it and the command dereferences it unchecked.
    std::optional<std::string> soPin;
    std::string newPin;
    // The defaults are kept as text so that they pass through ParseCount exactly as typed values
    // do.
    std::string maxTries = std::to_string(DEFAULT_MAX_TRIES);
    std::string capacity = std::to_string(DEFAULT_CAPACITY);
    bool force = false;
    bool restore = false;
    bool discard = false;
};

// Checks the arguments and builds the whole token before taking the lock, so a bad option or a
// failed random source leaves the store untouched and no folder is created for it.
void Init(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    TokenParams params;
    // main has already refused an init with neither serial option and the parser one with both, so
    // the else branch can dereference the serial.
    if (o.serialHex) {
        const ordelin::SecureBytes bytes = ParseHex(*o.serialHex);
        params.serial.assign(bytes.begin(), bytes.end());
    } else {
        params.serial = *o.serial;
    }
    // Measured after decoding, so a hex serial may have twice this many digits.
    if (params.serial.size() > MAX_SERIAL_LENGTH)
        throw Usage("serial too long: at most " + std::to_string(MAX_SERIAL_LENGTH) + " bytes");
    params.userPin = o.pin;
    params.soPin = o.soPin;
    params.maxTries = ParseCount("--max-tries", o.maxTries, MAX_TRIES_LIMIT);
    params.capacity = ParseCount("--capacity", o.capacity, MAX_CAPACITY);
    std::optional<TokenImage> image = NewToken(params);
    if (!image) throw Failed("cannot create the token: the system's random source or hash failed");
    // init is the only command that may create the store folder; the others pass Refuse.
    std::unique_ptr<SlotHold> hold = HoldSlot(store, slot, MissingStore::Create);
    // Without --force an image already in the slot gives Occupied, which gets its own message
    // below because the user can act on it.
    const StoreStatus status = hold->Put(*image, o.force);
    if (status == StoreStatus::Occupied)
        throw Failed(SlotName(slot) + ": already holds an image (remove it first, or use --force)");
    if (status != StoreStatus::Ok)
        throw Failed(SlotName(slot) + ": cannot write to the store " + store.Dir() + ": " +
                     hold->LastReason());
    std::printf("%s: token %s created\n", SlotName(slot).c_str(), Quoted(params.serial).c_str());
}

void Remove(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    // A look without the lock, which answers for a plainly empty slot. If the store gives a reason
    // along with Empty, the command goes on, so that taking the hold or removing reports the
    // trouble. Corrupt images go on to removal as well.
    if (store.Read(slot).state == SlotState::Empty && store.LastReason().empty())
        throw Failed(SlotName(slot) + ": no token");
    std::unique_ptr<SlotHold> hold = HoldSlot(store, slot, MissingStore::Refuse);
    const StoreStatus status = hold->Remove();
    // Possible in spite of the look above, since another process may empty the slot before the
    // lock is taken.
    if (status == StoreStatus::NoToken) throw Failed(SlotName(slot) + ": no token");
    if (status != StoreStatus::Ok) throw StoreFailure(slot, status, hold->LastReason());
    std::printf("%s: token removed\n", SlotName(slot).c_str());
}

// Returns its status where the other commands throw, so that one bad slot does not hide those
// after it. The result is 1 if a slot is corrupt or unreadable, cannot count tries, or waits for
// an undo.
int List(const Store& store) {
    std::printf("store %s\n", store.Dir().c_str());
    int status = EXIT_OK;
    for (int slot = 0; slot < SLOT_COUNT; ++slot) {
        const SlotContent content = store.Read(slot);
        switch (content.state) {
            case SlotState::Empty:
                std::printf("%s: empty\n", SlotName(slot).c_str());
                break;
            case SlotState::Corrupt:
                std::printf("%s: corrupt image (%s)\n", SlotName(slot).c_str(),
                            Describe(content.error));
                status = EXIT_FAILED;
                break;
            case SlotState::Unreadable:
                std::printf("%s: cannot be read: %s\n", SlotName(slot).c_str(),
                            content.reason.c_str());
                status = EXIT_FAILED;
                break;
            case SlotState::Valid: {
                const TokenImage& t = content.image;
                std::printf("%s: token %s, capacity %u, free %u\n", SlotName(slot).c_str(),
                            Quoted(t.serial).c_str(), t.capacity, t.FreeSpace());
                std::printf("  user PIN: %s\n", PinState(t.userPin).c_str());
                std::printf("  SO PIN: %s\n", PinState(t.soPin).c_str());
                // The token's image is still valid in this case, so its files are listed below,
                // but the exit status tells scripts that something is wrong.
                if (content.tries.kind == TriesState::Unusable) {
                    std::printf("  tries cannot be counted, no PIN can be checked: %s\n",
                                content.tries.reason.c_str());
                    status = EXIT_FAILED;
                }
                for (const auto& [id, data] : t.files)
                    std::printf("  file %d: %zu bytes\n", id, data.size());
                // Listing takes no hold and so puts nothing back. It reports the waiting copy and
                // leaves the work to a command that takes the lock.
                if (!content.pendingUndo.empty()) {
                    std::printf(
                        "  shown as last kept; a dead connection's changes are not yet "
                        "undone: %s\n",
                        content.pendingUndo.c_str());
                    status = EXIT_FAILED;
                }
                break;
            }
        }
    }
    return status;
}

void Read(const Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    const int32_t id = ParseFileId(o.file);
    const TokenImage image = LoadToken(store, slot);
    // Looked up with find because the image is const and a missing id must be an error, not a new
    // empty file. A file that exists with no bytes prints an empty line.
    auto it = image.files.find(id);
    if (it == image.files.end()) throw Failed(SlotName(slot) + ": no file " + std::to_string(id));
    std::printf("%s\n", ToHex(it->second.data(), it->second.size()).c_str());
}

// The content is fetched completely before Edit takes the lock, so waiting on standard input does
// not keep other users of the slot out.
void Write(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    const int32_t id = ParseFileId(o.file);
    ordelin::SecureBytes bytes;
    if (o.inputFile) {
        const platform::IoResult result =
            platform::ReadInputFile(*o.inputFile, MAX_CAPACITY, &bytes);
        if (!result.Ok()) throw Failed("cannot read the content: " + result.reason);
    } else {
        bytes = ParseHex(*o.hex);
    }
    Edit(store, slot, [&](TokenImage& image) -> std::optional<std::string> {
        auto old = image.files.find(id);
        // The old content will be replaced, so its bytes count as room. With 20 bytes free and an
        // old file of 50, up to 70 bytes may be written. The sum is made in 64 bits so that it
        // cannot wrap.
        const uint64_t available =
            uint64_t{image.FreeSpace()} + (old == image.files.end() ? 0 : old->second.size());
        if (bytes.size() > available)
            return "no room: " + std::to_string(bytes.size()) + " bytes, " +
                   std::to_string(available) + " available";
        // Replacing a file does not raise the count, so a token that already has MAX_FILES files
        // still accepts new content for an existing id.
        if (old == image.files.end() && image.files.size() >= MAX_FILES) return "too many files";
        image.files[id] = bytes;
        return std::nullopt;
    });
    std::printf("%s: file %d written, %zu bytes\n", SlotName(slot).c_str(), id, bytes.size());
}

void Delete(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    const int32_t id = ParseFileId(o.file);
    Edit(store, slot, [&](TokenImage& image) -> std::optional<std::string> {
        // erase returns how many entries it removed. Zero becomes a refusal, so deleting a missing
        // file fails with status 1.
        if (image.files.erase(id) == 0) return "no file " + std::to_string(id);
        return std::nullopt;
    });
    std::printf("%s: file %d deleted\n", SlotName(slot).c_str(), id);
}

// Both steps run under one hold: VerifyPin checks the SO PIN and is given the callback that sets
// the new user PIN, so no other process can change the token between them.
void Unblock(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    uint32_t triesLeft = 0;
    std::unique_ptr<SlotHold> hold = HoldSlot(store, slot, MissingStore::Refuse);
    const PinOutcome outcome = VerifyPin(
        *hold, nullptr, PinKind::So, *o.soPin,
        [&](TokenImage& image) {
            // The limit and the iteration count are taken from the token itself, so unblocking
            // changes the PIN but not the settings chosen when the token was made.
            return SetPin(&image.userPin, image.userPin.maxTries, image.kdfIterations, o.newPin);
        },
        &triesLeft);
    switch (outcome) {
        case PinOutcome::Accepted:
            break;
        case PinOutcome::Wrong:
            throw Failed(SlotName(slot) + ": wrong SO PIN (" + std::to_string(triesLeft) +
                         " tries left)");
        case PinOutcome::Locked:
            throw Failed(SlotName(slot) + ": the SO PIN is locked");
        case PinOutcome::NotSet:
            throw Failed(SlotName(slot) +
                         ": the token has no SO PIN; create it again with --so-pin");
        case PinOutcome::NoToken:
            throw Failed(SlotName(slot) + ": no token");
        case PinOutcome::Corrupt:
            // The lock is given up before the slot is read again. LoadToken normally throws here,
            // naming the defect; if the slot has become readable by then, control falls through to
            // the general message.
            hold.reset();
            LoadToken(store, slot);
            [[fallthrough]];
        default: {
            std::string message = SlotName(slot) + ": " + Describe(outcome);
            // hold is null after the Corrupt branch has released it, hence the test before asking
            // for a reason.
            if (hold && !hold->LastReason().empty()) message += ": " + hold->LastReason();
            throw Failed(message);
        }
    }
    std::printf("%s: user PIN set and unblocked\n", SlotName(slot).c_str());
}

// One line per file that differs between two states of a token.
void PrintDifferences(const TokenImage& kept, const TokenImage& now) {
    // The first pass covers files that the copy has, the second those that only the slot has. With
    // files 1 and 2 in the copy and 2 and 3 in the slot, file 1 is gone, 2 is reported if its
    // bytes differ, and 3 is not in the copy.
    for (const auto& [id, data] : kept.files) {
        auto it = now.files.find(id);
        if (it == now.files.end())
            std::printf("  file %d: %zu bytes, gone from the slot\n", id, data.size());
        else if (it->second != data)
            std::printf("  file %d: %zu bytes, %zu bytes with other content in the slot\n", id,
                        data.size(), it->second.size());
    }
    for (const auto& [id, data] : now.files)
        if (!kept.files.count(id))
            std::printf("  file %d: not in the copy, %zu bytes in the slot\n", id, data.size());
    // Salt and hash are compared but the tries are not, so a PIN that has merely lost some tries
    // prints nothing.
    if (kept.userPin.salt != now.userPin.salt || kept.userPin.hash != now.userPin.hash)
        std::printf("  user PIN: another PIN in the slot\n");
    if (kept.soPin.salt != now.soPin.salt || kept.soPin.hash != now.soPin.hash)
        std::printf("  SO PIN: another PIN in the slot\n");
}

// Shows the copy of a slot's last kept state that a connection left (it
// died, or the copy could not be put back), and puts it back or drops it.
void Undo(const Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    std::unique_ptr<SlotHold> hold =
        HoldSlot(store, slot, MissingStore::Refuse, DeadHolderCopy::Leave);
    const UndoContent undo = hold->Undo();
    // Settled first, so that restoring, discarding and showing can all count on a copy being
    // there.
    if (undo.state == UndoContent::None) throw Failed(SlotName(slot) + ": no kept copy");
    // The parser does not allow both flags, so restore being false means discard in this branch.
    // With neither flag nothing is changed.
    if (o.restore || o.discard) {
        const StoreStatus status = o.restore ? hold->RestoreUndo() : hold->DiscardUndo();
        if (status != StoreStatus::Ok) throw StoreFailure(slot, status, hold->LastReason());
        std::printf("%s: %s\n", SlotName(slot).c_str(),
                    o.restore ? "the kept copy is put back" : "the kept copy is discarded");
        return;
    }
    // Read through the hold, so the copy and the slot are compared under the same lock.
    const SlotContent now = hold->Read();
    switch (undo.state) {
        // Both states carry an image that can be listed. A foreign copy belongs to another token
        // than the one in the slot, which the heading points out before the differences.
        case UndoContent::Sound:
        case UndoContent::Foreign:
            std::printf("%s: kept copy of token %s%s\n", SlotName(slot).c_str(),
                        Quoted(undo.image.serial).c_str(),
                        undo.state == UndoContent::Foreign ? ", not the token in the slot" : "");
            for (const auto& [id, data] : undo.image.files)
                std::printf("  file %d: %zu bytes\n", id, data.size());
            if (now.state == SlotState::Valid)
                PrintDifferences(undo.image, now.image);
            else
                std::printf("  the slot itself: %s\n",
                            now.state == SlotState::Empty ? "empty" : "no valid image");
            break;
        // The remaining states have no image to show, just a reason.
        default:
            std::printf("%s: kept copy that cannot be used: %s\n", SlotName(slot).c_str(),
                        undo.reason.c_str());
            break;
    }
    std::printf("  vzkey undo %d --restore puts it back, --discard drops it\n", slot);
}

}  // namespace

// Declares the command line, parses it into one Options, then opens the store and runs the command
// that was named. Failures thrown by the commands end up in the handlers at the bottom, which
// choose the exit status.
int main(int argc, char** argv) {
    cmdline::Program program{
        "Administers the software token's store: one token image per slot 0 to 6.", "vzkey"};
    program.RequireSubcommand();
    program.Fallthrough();
    program.VersionFlag("--version", "vzkey " ORDELIN_VERSION);
    Options o;
    program.Add("--store", o.store, "store folder (default: $VZ_STORE, else the per-user one)");

    cmdline::Command init = program.Subcommand("init", "create a token in a slot");
    init.Add("SLOT", o.slot, "slot 0 to 6").Required();
    cmdline::Option serial = init.Add("--serial", o.serial, "serial number text");
    cmdline::Option serialHex = init.Add("--serial-hex", o.serialHex, "serial number bytes in hex");
    // The content comes from one of two places. The parser refuses both together; that at least
    // one is given is checked after parsing.
    serial.Excludes(serialHex);
    serialHex.Excludes(serial);
    init.Add("--pin", o.pin, "user PIN").Required();
    init.Add("--so-pin", o.soPin, "SO PIN (without it the token has none)");
    init.Add("--max-tries", o.maxTries, "tries of each PIN, 0 = unlimited (default 6)");
    init.Add("--capacity", o.capacity, "bytes for file contents (default 32768)");
    init.Flag("--force", o.force, "replace whatever the slot holds");

    cmdline::Command remove = program.Subcommand("remove", "remove the token of a slot");
    remove.Add("SLOT", o.slot, "slot 0 to 6").Required();

    cmdline::Command list = program.Subcommand("list", "show every slot, its token and files");

    cmdline::Command read = program.Subcommand("read", "print a file's content in hex");
    read.Add("SLOT", o.slot, "slot 0 to 6").Required();
    read.Add("ID", o.file, "file id").Required();

    cmdline::Command write = program.Subcommand("write", "replace a file by these bytes");
    write.Add("SLOT", o.slot, "slot 0 to 6").Required();
    write.Add("ID", o.file, "file id").Required();
    cmdline::Option hex = write.Add("HEX", o.hex, "the new content in hex");
    cmdline::Option inputFile =
        write.Add("--file", o.inputFile, "take the content from a file, - for stdin");
    hex.Excludes(inputFile);
    inputFile.Excludes(hex);

    cmdline::Command del = program.Subcommand("delete", "delete a file");
    del.Add("SLOT", o.slot, "slot 0 to 6").Required();
    del.Add("ID", o.file, "file id").Required();

    cmdline::Command undo = program.Subcommand(
        "undo", "show the copy a dead connection left of a slot's last kept state");
    undo.Add("SLOT", o.slot, "slot 0 to 6").Required();
    cmdline::Option restore = undo.Flag("--restore", o.restore, "put the copy back");
    cmdline::Option discard =
        undo.Flag("--discard", o.discard, "drop the copy, keep the slot as it is");
    restore.Excludes(discard);
    discard.Excludes(restore);

    cmdline::Command unblock = program.Subcommand("unblock", "set a new user PIN with the SO PIN");
    unblock.Add("SLOT", o.slot, "slot 0 to 6").Required();
    unblock.Add("--so-pin", o.soPin, "SO PIN").Required();
    unblock.Add("--new-pin", o.newPin, "new user PIN").Required();

    const cmdline::ParseResult parsed = program.Parse(argc, argv);
    if (parsed.outcome == cmdline::ParseResult::Outcome::Help ||
        parsed.outcome == cmdline::ParseResult::Outcome::Version)
        return cmdline::Program::Exit(parsed);
    // Parse errors end here with status 2, before a store is looked for.
    if (parsed.outcome == cmdline::ParseResult::Outcome::Error) {
        std::fprintf(stderr, "vzkey: %s\n", parsed.message.c_str());
        std::fprintf(
            stderr,
            "Commands: init, remove, list, read, write, delete, undo, unblock (vzkey --help).\n");
        return EXIT_USAGE;
    }

    try {
        // Exclusion in the parser means at most one of the two, so a command line with neither
        // gets this far and is refused as a usage error.
        if (init.Parsed() && !o.serial && !o.serialHex)
            throw Usage("init needs --serial TEXT or --serial-hex HEX");
        if (write.Parsed() && !o.hex && !o.inputFile) throw Usage("write needs HEX or --file PATH");
        // An empty --store counts as not given and falls back to the environment.
        Store store = o.store.empty() ? Store::FromEnvironment()
                                      : Store(platform::PathFromCommandLine(o.store));
        if (store.Dir().empty())
            throw Failed("cannot find a per-user data folder: set VZ_STORE or use --store");
        // Runs the first command that was parsed. List hands back its own status, while the others
        // report trouble by throwing, so coming out of the chain means success.
        if (init.Parsed())
            Init(store, o);
        else if (remove.Parsed())
            Remove(store, o);
        else if (list.Parsed())
            return List(store);
        else if (read.Parsed())
            Read(store, o);
        else if (write.Parsed())
            Write(store, o);
        else if (del.Parsed())
            Delete(store, o);
        else if (unblock.Parsed())
            Unblock(store, o);
        else if (undo.Parsed())
            Undo(store, o);
        return EXIT_OK;
    } catch (const Failure& f) {
        std::fprintf(stderr, "vzkey: %s\n", f.message.c_str());
        return f.status;
    } catch (const std::exception& e) {
        // Catches what the commands did not turn into a Failure, such as running out of memory, so
        // the program still ends with a message and status 1.
        std::fprintf(stderr, "vzkey: %s\n", e.what());
        return EXIT_FAILED;
    }
}
