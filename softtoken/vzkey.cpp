// vzkey: administers the software token's store (create and remove tokens,
// look at them, read and write their files, unblock a user PIN).
//
// Exit status: 0 success, 1 the operation failed (no token, corrupt image,
// wrong SO PIN, ...), 2 the command line is wrong (bad slot, bad hex, ...).
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ordelin_version.h"
#include "softtoken/image.h"
#include "softtoken/platform.h"
#include "softtoken/store.h"
#include "softtoken/token.h"

namespace {

using namespace ordelin::softtoken;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// A failure with its message and exit status.
struct Failure {
    int status;
    std::string message;
};

Failure Usage(std::string message) { return {kExitUsage, std::move(message)}; }
Failure Failed(std::string message) { return {kExitFailed, std::move(message)}; }

bool ParseNumber(const std::string& text, long long min, long long max, long long* out) {
    if (text.empty() || text.size() > 20) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end != text.c_str() + text.size() || v < min || v > max) return false;
    if (!hex && !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9'))) return false;
    *out = v;
    return true;
}

int ParseSlot(const std::string& text) {
    long long slot = 0;
    if (!ParseNumber(text, 0, kSlotCount - 1, &slot))
        throw Usage("bad slot '" + text + "': slots are 0 to " + std::to_string(kSlotCount - 1));
    return static_cast<int>(slot);
}

int32_t ParseFileId(const std::string& text) {
    long long id = 0;
    if (!ParseNumber(text, INT32_MIN, INT32_MAX, &id))
        throw Usage("bad file id '" + text + "': a 32-bit integer is expected");
    return static_cast<int32_t>(id);
}

uint32_t ParseCount(const std::string& what, const std::string& text, uint32_t max) {
    long long v = 0;
    if (!ParseNumber(text, 0, max, &v))
        throw Usage("bad " + what + " '" + text + "': 0 to " + std::to_string(max) + " expected");
    return static_cast<uint32_t>(v);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

ordelin::SecureBytes ParseHex(const std::string& text) {
    if (text.size() % 2 != 0) throw Usage("bad hex: an even number of hex digits is expected");
    ordelin::SecureBytes bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            throw Usage("bad hex: '" + text.substr(i, 2) + "' at offset " + std::to_string(i) +
                        " is not two hex digits");
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return bytes;
}

std::string ToHex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

// The serial as a quoted text, bytes outside printable ASCII as \xNN.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x" + ToHex(&c, 1);
        }
    }
    return out + "\"";
}

std::string PinState(const PinRecord& pin) {
    if (!pin.set) return "not set";
    if (pin.max_tries == 0) return "unlimited tries";
    if (pin.locked()) return "LOCKED (0 of " + std::to_string(pin.max_tries) + " tries left)";
    return std::to_string(pin.tries_left) + " of " + std::to_string(pin.max_tries) + " tries left";
}

std::string SlotName(int slot) { return "slot " + std::to_string(slot); }

// The token in the slot, or the reason there is none.
TokenImage LoadToken(const Store& store, int slot) {
    SlotContent content = store.Read(slot);
    switch (content.state) {
        case SlotState::kValid:
            return std::move(content.image);
        case SlotState::kEmpty:
            throw Failed(SlotName(slot) + ": no token");
        case SlotState::kCorrupt:
            throw Failed(SlotName(slot) + ": corrupt image (" + Describe(content.error) + ")");
        case SlotState::kUnreadable:
            throw Failed(SlotName(slot) + ": the image cannot be read");
    }
    throw Failed(SlotName(slot) + ": no token");
}

// Runs an edit under the slot's lock, turning refusals into failures.
void Edit(Store& store, int slot,
          const std::function<std::optional<std::string>(TokenImage&)>& edit) {
    std::optional<std::string> refusal;
    StoreStatus status = store.Update(slot, [&](TokenImage& image) {
        refusal = edit(image);
        return !refusal;
    });
    if (status == StoreStatus::kCorrupt) LoadToken(store, slot);  // throws with the reason
    if (status != StoreStatus::kOk) throw Failed(SlotName(slot) + ": " + Describe(status));
    if (refusal) throw Failed(SlotName(slot) + ": " + *refusal);
}

struct Options {
    std::string store;
    std::string slot;
    std::string file;
    std::string hex;
    std::optional<std::string> serial;
    std::optional<std::string> serial_hex;
    std::string pin;
    std::optional<std::string> so_pin;
    std::string new_pin;
    std::string max_tries = std::to_string(kDefaultMaxTries);
    std::string capacity = std::to_string(kDefaultCapacity);
    bool force = false;
};

void Init(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    TokenParams params;
    if (o.serial_hex) {
        const ordelin::SecureBytes bytes = ParseHex(*o.serial_hex);
        params.serial.assign(bytes.begin(), bytes.end());
    } else {
        params.serial = *o.serial;
    }
    if (params.serial.size() > kMaxSerialLength)
        throw Usage("serial too long: at most " + std::to_string(kMaxSerialLength) + " bytes");
    params.user_pin = o.pin;
    params.so_pin = o.so_pin;
    params.max_tries = ParseCount("--max-tries", o.max_tries, kMaxTriesLimit);
    params.capacity = ParseCount("--capacity", o.capacity, kMaxCapacity);
    std::optional<TokenImage> image = NewToken(params);
    if (!image) throw Failed("cannot create the token: the system's random source or hash failed");
    const StoreStatus status = store.Put(slot, *image, o.force);
    if (status == StoreStatus::kOccupied)
        throw Failed(SlotName(slot) + ": already holds an image (remove it first, or use --force)");
    if (status != StoreStatus::kOk)
        throw Failed(SlotName(slot) + ": cannot write to the store " + store.dir());
    std::printf("%s: token %s created\n", SlotName(slot).c_str(), Quoted(params.serial).c_str());
}

void Remove(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    const StoreStatus status = store.Remove(slot);
    if (status == StoreStatus::kNoToken) throw Failed(SlotName(slot) + ": no token");
    if (status != StoreStatus::kOk) throw Failed(SlotName(slot) + ": " + Describe(status));
    std::printf("%s: token removed\n", SlotName(slot).c_str());
}

int List(const Store& store) {
    std::printf("store %s\n", store.dir().c_str());
    int status = kExitOk;
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const SlotContent content = store.Read(slot);
        switch (content.state) {
            case SlotState::kEmpty:
                std::printf("%s: empty\n", SlotName(slot).c_str());
                break;
            case SlotState::kCorrupt:
            case SlotState::kUnreadable:
                std::printf("%s: corrupt image (%s)\n", SlotName(slot).c_str(),
                            content.state == SlotState::kCorrupt ? Describe(content.error)
                                                                 : "cannot be read");
                status = kExitFailed;
                break;
            case SlotState::kValid: {
                const TokenImage& t = content.image;
                std::printf("%s: token %s, capacity %u, free %u\n", SlotName(slot).c_str(),
                            Quoted(t.serial).c_str(), t.capacity, t.free_space());
                std::printf("  user PIN: %s\n", PinState(t.user_pin).c_str());
                std::printf("  SO PIN: %s\n", PinState(t.so_pin).c_str());
                for (const auto& [id, data] : t.files)
                    std::printf("  file %d: %zu bytes\n", id, data.size());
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
    auto it = image.files.find(id);
    if (it == image.files.end()) throw Failed(SlotName(slot) + ": no file " + std::to_string(id));
    std::printf("%s\n", ToHex(it->second.data(), it->second.size()).c_str());
}

void Write(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    const int32_t id = ParseFileId(o.file);
    const ordelin::SecureBytes bytes = ParseHex(o.hex);
    Edit(store, slot, [&](TokenImage& image) -> std::optional<std::string> {
        auto old = image.files.find(id);
        const uint64_t available =
            uint64_t{image.free_space()} + (old == image.files.end() ? 0 : old->second.size());
        if (bytes.size() > available)
            return "no room: " + std::to_string(bytes.size()) + " bytes, " +
                   std::to_string(available) + " available";
        if (old == image.files.end() && image.files.size() >= kMaxFiles) return "too many files";
        image.files[id] = bytes;
        return std::nullopt;
    });
    std::printf("%s: file %d written, %zu bytes\n", SlotName(slot).c_str(), id, bytes.size());
}

void Delete(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    const int32_t id = ParseFileId(o.file);
    Edit(store, slot, [&](TokenImage& image) -> std::optional<std::string> {
        if (image.files.erase(id) == 0) return "no file " + std::to_string(id);
        return std::nullopt;
    });
    std::printf("%s: file %d deleted\n", SlotName(slot).c_str(), id);
}

void Unblock(Store& store, const Options& o) {
    const int slot = ParseSlot(o.slot);
    uint32_t tries_left = 0;
    const PinOutcome outcome = VerifyPin(
        store, slot, nullptr, PinKind::kSo, *o.so_pin,
        [&](TokenImage& image) {
            return SetPin(&image.user_pin, image.user_pin.max_tries, image.kdf_iterations,
                          o.new_pin);
        },
        &tries_left);
    switch (outcome) {
        case PinOutcome::kAccepted:
            break;
        case PinOutcome::kWrong:
            throw Failed(SlotName(slot) + ": wrong SO PIN (" + std::to_string(tries_left) +
                         " tries left)");
        case PinOutcome::kLocked:
            throw Failed(SlotName(slot) + ": the SO PIN is locked");
        case PinOutcome::kNotSet:
            throw Failed(SlotName(slot) +
                         ": the token has no SO PIN; create it again with --so-pin");
        case PinOutcome::kNoToken:
            throw Failed(SlotName(slot) + ": no token");
        case PinOutcome::kCorrupt:
            LoadToken(store, slot);
            [[fallthrough]];
        default:
            throw Failed(SlotName(slot) + ": " + Describe(outcome));
    }
    std::printf("%s: user PIN set and unblocked\n", SlotName(slot).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Administers the software token's store: one token image per slot 0 to 6.",
                 "vzkey"};
    app.require_subcommand(1);
    app.fallthrough();
    app.set_version_flag("--version", "vzkey " ORDELIN_VERSION);
    Options o;
    app.add_option("--store", o.store, "store folder (default: $VZ_STORE, else the per-user one)");

    CLI::App* init = app.add_subcommand("init", "create a token in a slot");
    init->add_option("SLOT", o.slot, "slot 0 to 6")->required();
    auto* serial = init->add_option("--serial", o.serial, "serial number text");
    auto* serial_hex = init->add_option("--serial-hex", o.serial_hex, "serial number bytes in hex");
    serial->excludes(serial_hex);
    serial_hex->excludes(serial);
    init->add_option("--pin", o.pin, "user PIN")->required();
    init->add_option("--so-pin", o.so_pin, "SO PIN (without it the token has none)");
    init->add_option("--max-tries", o.max_tries, "tries of each PIN, 0 = unlimited (default 6)");
    init->add_option("--capacity", o.capacity, "bytes for file contents (default 32768)");
    init->add_flag("--force", o.force, "replace whatever the slot holds");

    CLI::App* remove = app.add_subcommand("remove", "remove the token of a slot");
    remove->add_option("SLOT", o.slot, "slot 0 to 6")->required();

    CLI::App* list = app.add_subcommand("list", "show every slot, its token and files");

    CLI::App* read = app.add_subcommand("read", "print a file's content in hex");
    read->add_option("SLOT", o.slot, "slot 0 to 6")->required();
    read->add_option("ID", o.file, "file id")->required();

    CLI::App* write = app.add_subcommand("write", "replace a file by these bytes");
    write->add_option("SLOT", o.slot, "slot 0 to 6")->required();
    write->add_option("ID", o.file, "file id")->required();
    write->add_option("HEX", o.hex, "the new content in hex")->required();

    CLI::App* del = app.add_subcommand("delete", "delete a file");
    del->add_option("SLOT", o.slot, "slot 0 to 6")->required();
    del->add_option("ID", o.file, "file id")->required();

    CLI::App* unblock = app.add_subcommand("unblock", "set a new user PIN with the SO PIN");
    unblock->add_option("SLOT", o.slot, "slot 0 to 6")->required();
    unblock->add_option("--so-pin", o.so_pin, "SO PIN")->required();
    unblock->add_option("--new-pin", o.new_pin, "new user PIN")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "vzkey: %s\n", e.what());
        std::fprintf(
            stderr, "Commands: init, remove, list, read, write, delete, unblock (vzkey --help).\n");
        return kExitUsage;
    }

    try {
        if (init->parsed() && !o.serial && !o.serial_hex)
            throw Usage("init needs --serial TEXT or --serial-hex HEX");
        Store store = o.store.empty() ? Store::FromEnvironment()
                                      : Store(platform::PathFromCommandLine(o.store));
        if (store.dir().empty())
            throw Failed("cannot find a per-user data folder: set VZ_STORE or use --store");
        if (init->parsed())
            Init(store, o);
        else if (remove->parsed())
            Remove(store, o);
        else if (list->parsed())
            return List(store);
        else if (read->parsed())
            Read(store, o);
        else if (write->parsed())
            Write(store, o);
        else if (del->parsed())
            Delete(store, o);
        else if (unblock->parsed())
            Unblock(store, o);
        return kExitOk;
    } catch (const Failure& f) {
        std::fprintf(stderr, "vzkey: %s\n", f.message.c_str());
        return f.status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vzkey: %s\n", e.what());
        return kExitFailed;
    }
}
