#include "softtoken/store.h"

#include <thread>

namespace ordelin::softtoken {
namespace {

std::string SlotFile(int slot, const char* suffix) {
    return "token-" + std::to_string(slot) + suffix;
}

std::string ImageName(int slot) { return SlotFile(slot, ".img"); }
std::string LockName(int slot) { return SlotFile(slot, ".lock"); }
std::string UndoName(int slot) { return SlotFile(slot, ".undo"); }

StoreStatus FromIo(platform::IoStatus status) {
    switch (status) {
        case platform::IoStatus::Ok:
            return StoreStatus::Ok;
        case platform::IoStatus::NotFound:
            return StoreStatus::NoToken;
        case platform::IoStatus::Busy:
            return StoreStatus::Busy;
        case platform::IoStatus::Unsafe:
            return StoreStatus::Unsafe;
        default:
            return StoreStatus::IoError;
    }
}

SlotContent ReadSlot(const platform::StoreFolder& folder, int slot) {
    SlotContent content;
    SecureBytes bytes;
    const platform::IoResult result = folder.ReadFile(ImageName(slot), MAX_IMAGE_SIZE, &bytes);
    switch (result.status) {
        case platform::IoStatus::NotFound:
            return content;
        case platform::IoStatus::TooLarge:
            content.state = SlotState::Corrupt;
            content.error = ParseError::BadLength;
            return content;
        case platform::IoStatus::Ok:
            break;
        default:
            content.state = SlotState::Unreadable;
            content.reason = result.reason;
            return content;
    }
    content.error = ParseImage(bytes.data(), bytes.size(), &content.image);
    content.state = content.error == ParseError::None ? SlotState::Valid : SlotState::Corrupt;
    return content;
}

bool SamePin(const PinRecord& a, const PinRecord& b) {
    return a.set == b.set && a.salt == b.salt && a.hash == b.hash;
}

void NoPause(std::chrono::milliseconds) {}

}  // namespace

const char* Describe(StoreStatus status) {
    switch (status) {
        case StoreStatus::Ok:
            return "ok";
        case StoreStatus::NoToken:
            return "no token in this slot";
        case StoreStatus::Corrupt:
            return "the slot's image is corrupt";
        case StoreStatus::Occupied:
            return "the slot already holds an image";
        case StoreStatus::Busy:
            return "the token is in use by another connection";
        case StoreStatus::Unsafe:
            return "the store is not safe to use";
        case StoreStatus::IoError:
            return "the store could not be read or written";
    }
    return "unknown";
}

Store Store::FromEnvironment() {
    std::optional<std::string> dir = platform::GetEnv("VZ_STORE");
    if (dir && !dir->empty()) return Store(*dir);
    return Store(platform::DefaultStoreDir());
}

std::string Store::ImagePath(int slot) const { return platform::JoinPath(m_dir, ImageName(slot)); }

SlotContent Store::Read(int slot) const {
    SlotContent content;
    m_reason.clear();
    if (!IsValidSlot(slot) || m_dir.empty()) return content;
    std::optional<platform::StoreFolder> folder;
    const platform::IoResult opened = platform::StoreFolder::Open(m_dir, false, &folder);
    if (opened.status == platform::IoStatus::NotFound) return content;
    if (!opened.Ok()) {
        content.state = SlotState::Unreadable;
        content.reason = m_reason = opened.reason;
        return content;
    }
    if (folder->Exists(UndoName(slot))) {
        // Left by a holder that died, unless the holder is still at work.
        std::unique_ptr<SlotHold> hold;
        if (Hold(slot, false, false, std::chrono::milliseconds(0), NoPause, &hold) ==
            StoreStatus::Ok)
            return hold->Read();
    }
    content = ReadSlot(*folder, slot);
    m_reason = content.reason;
    return content;
}

StoreStatus Store::Hold(int slot, bool create, bool journal, std::chrono::milliseconds wait,
                        const platform::Pause& pause, std::unique_ptr<SlotHold>* out) const {
    m_reason.clear();
    if (!IsValidSlot(slot)) return StoreStatus::NoToken;
    std::optional<platform::StoreFolder> folder;
    platform::IoResult result = platform::StoreFolder::Open(m_dir, create, &folder);
    if (!result.Ok()) {
        m_reason = result.reason;
        return FromIo(result.status);
    }
    std::optional<platform::FileLock> lock;
    result = folder->Lock(LockName(slot), wait, pause, &lock);
    if (!result.Ok()) {
        m_reason = result.reason;
        return FromIo(result.status);
    }
    out->reset(new SlotHold(std::move(*folder), std::move(*lock), slot, journal));
    SlotHold& hold = **out;
    // Whatever a dead writer of this slot left behind.
    hold.m_folder.RemoveLeftovers(ImageName(slot) + ".tmp.");
    hold.m_folder.RemoveLeftovers(UndoName(slot) + ".tmp.");
    if (hold.m_folder.Exists(UndoName(slot))) hold.RollBack();
    return StoreStatus::Ok;
}

namespace {

void Sleep(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

}  // namespace

StoreStatus Store::Update(int slot, const std::function<bool(TokenImage&)>& change) {
    std::unique_ptr<SlotHold> hold;
    StoreStatus status = Hold(slot, false, false, HOLD_WAIT, Sleep, &hold);
    if (status == StoreStatus::Ok) {
        status = hold->Update(change);
        m_reason = hold->LastReason();
    }
    return status;
}

StoreStatus Store::Put(int slot, const TokenImage& image, bool replace) {
    std::unique_ptr<SlotHold> hold;
    StoreStatus status = Hold(slot, true, false, HOLD_WAIT, Sleep, &hold);
    if (status == StoreStatus::Ok) {
        status = hold->Put(image, replace);
        m_reason = hold->LastReason();
    }
    return status;
}

StoreStatus Store::Remove(int slot) {
    std::unique_ptr<SlotHold> hold;
    StoreStatus status = Hold(slot, false, false, HOLD_WAIT, Sleep, &hold);
    if (status == StoreStatus::Ok) {
        status = hold->Remove();
        m_reason = hold->LastReason();
    }
    return status;
}

SlotHold::SlotHold(platform::StoreFolder folder, platform::FileLock lock, int slot, bool journal)
    : m_folder(std::move(folder)), m_lock(std::move(lock)), m_slot(slot), m_journal(journal) {}

SlotHold::~SlotHold() = default;

StoreStatus SlotHold::Fail(StoreStatus status, const platform::IoResult& result) {
    m_reason = result.reason;
    return status;
}

SlotContent SlotHold::Read() const { return ReadSlot(m_folder, m_slot); }

void SlotHold::RollBack() {
    SecureBytes bytes;
    TokenImage before;
    if (!m_folder.ReadFile(UndoName(m_slot), MAX_IMAGE_SIZE, &bytes).Ok() ||
        ParseImage(bytes.data(), bytes.size(), &before) != ParseError::None) {
        m_folder.RemoveFile(UndoName(m_slot));  // not a journal this code wrote
        return;
    }
    const SlotContent now = Read();
    if (now.state == SlotState::Valid && now.image.tokenId != before.tokenId) {
        m_folder.RemoveFile(UndoName(m_slot));  // another token was put there since
        return;
    }
    if (now.state == SlotState::Valid) {
        // Tries spent stay spent: a PIN the dead holder did not replace keeps
        // its counter as it is now.
        if (SamePin(now.image.userPin, before.userPin))
            before.userPin.triesLeft = now.image.userPin.triesLeft;
        if (SamePin(now.image.soPin, before.soPin))
            before.soPin.triesLeft = now.image.soPin.triesLeft;
    }
    if (m_folder.ReplaceFile(ImageName(m_slot), SerializeImage(before)).Ok())
        m_folder.RemoveFile(UndoName(m_slot));
}

StoreStatus SlotHold::Save(const TokenImage& image) {
    if (!m_folder.Holds(LockName(m_slot), m_lock)) {
        m_reason = m_folder.FilePath(LockName(m_slot)) + ": replaced while held";
        return StoreStatus::Busy;
    }
    if (m_journal && !m_journaled) {
        SecureBytes before;
        platform::IoResult result = m_folder.ReadFile(ImageName(m_slot), MAX_IMAGE_SIZE, &before);
        if (result.Ok()) result = m_folder.ReplaceFile(UndoName(m_slot), before);
        if (!result.Ok()) return Fail(FromIo(result.status), result);
        m_journaled = true;
    }
    const platform::IoResult result =
        m_folder.ReplaceFile(ImageName(m_slot), SerializeImage(image));
    if (!result.Ok()) return Fail(StoreStatus::IoError, result);
    return StoreStatus::Ok;
}

StoreStatus SlotHold::Update(const std::function<bool(TokenImage&)>& change) {
    m_reason.clear();
    SlotContent content = Read();
    switch (content.state) {
        case SlotState::Empty:
            return StoreStatus::NoToken;
        case SlotState::Corrupt:
            return StoreStatus::Corrupt;
        case SlotState::Unreadable:
            m_reason = content.reason;
            return StoreStatus::IoError;
        case SlotState::Valid:
            break;
    }
    if (!change(content.image)) return StoreStatus::Ok;
    return Save(content.image);
}

StoreStatus SlotHold::Put(const TokenImage& image, bool replace) {
    m_reason.clear();
    if (!replace) {
        const SlotContent content = Read();
        if (content.state == SlotState::Unreadable) {
            m_reason = content.reason;
            return StoreStatus::IoError;
        }
        if (content.state != SlotState::Empty || m_folder.Exists(ImageName(m_slot)))
            return StoreStatus::Occupied;
    }
    return Save(image);
}

StoreStatus SlotHold::Remove() {
    m_reason.clear();
    const platform::IoResult result = m_folder.RemoveFile(ImageName(m_slot));
    if (!result.Ok()) return Fail(FromIo(result.status), result);
    return StoreStatus::Ok;
}

StoreStatus SlotHold::Commit() {
    if (!m_journaled) return StoreStatus::Ok;
    const platform::IoResult result = m_folder.RemoveFile(UndoName(m_slot));
    m_journaled = false;
    if (!result.Ok() && result.status != platform::IoStatus::NotFound)
        return Fail(StoreStatus::IoError, result);
    return StoreStatus::Ok;
}

}  // namespace ordelin::softtoken
