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

// The slot's kept copy, judged against the slot as it is now.
UndoContent CheckUndo(const platform::StoreFolder& folder, int slot, const SlotContent& now) {
    UndoContent undo;
    const std::string path = folder.FilePath(UndoName(slot));
    SecureBytes bytes;
    const platform::IoResult read = folder.ReadFile(UndoName(slot), MAX_IMAGE_SIZE, &bytes, true);
    if (read.status == platform::IoStatus::NotFound) return undo;
    if (read.status == platform::IoStatus::TooLarge) {
        undo.state = UndoContent::Corrupt;
        undo.reason = path + ": too large to be a copy of a token";
        return undo;
    }
    if (!read.Ok()) {
        undo.state = UndoContent::Unreadable;
        undo.reason = read.reason;
        return undo;
    }
    const ParseError error = ParseImage(bytes.data(), bytes.size(), &undo.image);
    if (error != ParseError::None) {
        undo.state = UndoContent::Corrupt;
        undo.reason = path + ": not a sound copy of a token (" + Describe(error) + ")";
        return undo;
    }
    if (now.state == SlotState::Valid && now.image.tokenId != undo.image.tokenId) {
        undo.state = UndoContent::Foreign;
        undo.reason = path + ": a copy of another token than the one in the slot";
        return undo;
    }
    undo.state = UndoContent::Sound;
    if (now.state == SlotState::Valid) {
        // Tries spent stay spent: a PIN the dead holder did not replace keeps
        // its counter as it is now.
        TokenImage& before = undo.image;
        if (SamePin(now.image.userPin, before.userPin))
            before.userPin.triesLeft = now.image.userPin.triesLeft;
        if (SamePin(now.image.soPin, before.soPin))
            before.soPin.triesLeft = now.image.soPin.triesLeft;
    }
    return undo;
}

// The slot's last committed state without taking its lock: the kept copy
// when there is one.
SlotContent CommittedState(const platform::StoreFolder& folder, int slot) {
    SlotContent content = ReadSlot(folder, slot);
    UndoContent undo = CheckUndo(folder, slot, content);
    switch (undo.state) {
        case UndoContent::None:
            return content;
        case UndoContent::Sound:
            content = SlotContent();
            content.state = SlotState::Valid;
            content.image = std::move(undo.image);
            return content;
        default:
            content = SlotContent();
            content.state = SlotState::Unreadable;
            content.reason = undo.reason;
            return content;
    }
}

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
        case StoreStatus::UndoKept:
            return "an earlier connection's changes could not be undone";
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
    if (!folder->Exists(UndoName(slot))) {
        content = ReadSlot(*folder, slot);
        m_reason = content.reason;
        return content;
    }
    // A holder at work or one that died. Only a dead one's copy is put back
    // here, and never with a wait.
    std::unique_ptr<SlotHold> hold;
    HoldOptions options;
    options.wait = std::chrono::milliseconds(0);
    const StoreStatus held = Hold(slot, options, NoPause, &hold);
    if (held == StoreStatus::Ok) {
        content = hold->Read();
    } else {
        const std::string why = m_reason;
        content = CommittedState(*folder, slot);
        if (held != StoreStatus::Busy && content.state == SlotState::Valid)
            content.pendingUndo = why;
    }
    m_reason = content.reason;
    return content;
}

StoreStatus Store::Hold(int slot, const HoldOptions& options, const platform::Pause& pause,
                        std::unique_ptr<SlotHold>* out) const {
    m_reason.clear();
    out->reset();
    if (!IsValidSlot(slot)) return StoreStatus::NoToken;
    std::optional<platform::StoreFolder> folder;
    platform::IoResult result = platform::StoreFolder::Open(m_dir, options.create, &folder);
    if (!result.Ok()) {
        m_reason = result.reason;
        return FromIo(result.status);
    }
    std::optional<platform::FileLock> lock;
    result = folder->Lock(LockName(slot), options.wait, pause, &lock);
    if (!result.Ok()) {
        m_reason = result.reason;
        return FromIo(result.status);
    }
    std::unique_ptr<SlotHold> hold(
        new SlotHold(std::move(*folder), std::move(*lock), slot, options.journal));
    // Whatever a dead writer of this slot left behind.
    hold->m_folder.RemoveLeftovers(ImageName(slot) + ".tmp.");
    hold->m_folder.RemoveLeftovers(UndoName(slot) + ".tmp.");
    if (options.playBack && hold->m_folder.Exists(UndoName(slot))) {
        const StoreStatus status = hold->PlayBack(false);
        if (status != StoreStatus::Ok) {
            m_reason = hold->LastReason();
            return status;
        }
    }
    *out = std::move(hold);
    return StoreStatus::Ok;
}

namespace {

void Sleep(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

}  // namespace

StoreStatus Store::Update(int slot, const std::function<bool(TokenImage&)>& change) {
    std::unique_ptr<SlotHold> hold;
    StoreStatus status = Hold(slot, HoldOptions(), Sleep, &hold);
    if (status == StoreStatus::Ok) {
        status = hold->Update(change);
        m_reason = hold->LastReason();
    }
    return status;
}

StoreStatus Store::Put(int slot, const TokenImage& image, bool replace) {
    std::unique_ptr<SlotHold> hold;
    HoldOptions options;
    options.create = true;
    StoreStatus status = Hold(slot, options, Sleep, &hold);
    if (status == StoreStatus::Ok) {
        status = hold->Put(image, replace);
        m_reason = hold->LastReason();
    }
    return status;
}

StoreStatus Store::Remove(int slot) {
    std::unique_ptr<SlotHold> hold;
    StoreStatus status = Hold(slot, HoldOptions(), Sleep, &hold);
    if (status == StoreStatus::Ok) {
        status = hold->Remove();
        m_reason = hold->LastReason();
    }
    return status;
}

SlotHold::SlotHold(platform::StoreFolder folder, platform::FileLock lock, int slot, bool journal)
    : m_folder(std::move(folder)), m_lock(std::move(lock)), m_slot(slot), m_journal(journal) {}

SlotHold::~SlotHold() { DropPrepared(); }

StoreStatus SlotHold::Fail(StoreStatus status, const platform::IoResult& result) {
    m_reason = result.reason;
    return status;
}

SlotContent SlotHold::Read() const { return ReadSlot(m_folder, m_slot); }

StoreStatus SlotHold::PlayBack(bool foreignToo) {
    const UndoContent undo = CheckUndo(m_folder, m_slot, Read());
    const std::string kept = "; kept (vzkey undo " + std::to_string(m_slot) + " shows it)";
    switch (undo.state) {
        case UndoContent::None:
            m_journaled = false;
            return StoreStatus::Ok;
        case UndoContent::Sound:
            break;
        case UndoContent::Foreign:
            if (foreignToo) break;
            [[fallthrough]];
        default:
            m_reason = undo.reason + kept;
            return StoreStatus::UndoKept;
    }
    platform::IoResult result = m_folder.ReplaceFile(ImageName(m_slot), SerializeImage(undo.image));
    if (!result.Ok()) {
        m_reason = m_folder.FilePath(UndoName(m_slot)) +
                   ": the last committed state cannot be put back: " + result.reason + kept;
        return StoreStatus::IoError;
    }
    result = m_folder.RemoveFile(UndoName(m_slot));
    if (!result.Ok() && result.status != platform::IoStatus::NotFound)
        return Fail(StoreStatus::IoError, result);
    m_journaled = false;
    return StoreStatus::Ok;
}

StoreStatus SlotHold::Save(const TokenImage& image, UpdateKind kind) {
    if (!m_folder.Holds(LockName(m_slot), m_lock)) {
        m_reason = m_folder.FilePath(LockName(m_slot)) + ": replaced while held";
        return StoreStatus::Busy;
    }
    if (m_journal && !m_journaled && kind == UpdateKind::Change) {
        // A copy is never written over one that nobody put back.
        if (m_folder.Exists(UndoName(m_slot))) {
            m_reason = m_folder.FilePath(UndoName(m_slot)) + ": an earlier copy is still kept";
            return StoreStatus::UndoKept;
        }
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

StoreStatus SlotHold::Update(const std::function<bool(TokenImage&)>& change, UpdateKind kind) {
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
    return Save(content.image, kind);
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
    return Save(image, UpdateKind::Change);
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

StoreStatus SlotHold::Prepare(const TokenImage& image) {
    m_reason.clear();
    DropPrepared();
    const platform::IoResult result =
        m_folder.WriteTemporary(ImageName(m_slot), SerializeImage(image), &m_prepared);
    if (!result.Ok()) return Fail(StoreStatus::IoError, result);
    return StoreStatus::Ok;
}

StoreStatus SlotHold::ApplyPrepared() {
    m_reason.clear();
    if (m_prepared.empty()) return StoreStatus::IoError;
    if (!m_folder.Holds(LockName(m_slot), m_lock)) {
        m_reason = m_folder.FilePath(LockName(m_slot)) + ": replaced while held";
        DropPrepared();
        return StoreStatus::Busy;
    }
    const platform::IoResult result = m_folder.RenameOver(m_prepared, ImageName(m_slot));
    m_prepared.clear();
    if (!result.Ok()) return Fail(StoreStatus::IoError, result);
    return StoreStatus::Ok;
}

void SlotHold::DropPrepared() {
    if (m_prepared.empty()) return;
    m_folder.RemoveFile(m_prepared);
    m_prepared.clear();
}

StoreStatus SlotHold::Abort() {
    m_reason.clear();
    if (!m_journaled) return StoreStatus::Ok;
    return PlayBack(false);
}

UndoContent SlotHold::Undo() const { return CheckUndo(m_folder, m_slot, Read()); }

StoreStatus SlotHold::RestoreUndo() {
    m_reason.clear();
    if (!m_folder.Exists(UndoName(m_slot))) return StoreStatus::NoToken;
    return PlayBack(true);
}

StoreStatus SlotHold::DiscardUndo() {
    m_reason.clear();
    const platform::IoResult result = m_folder.RemoveFile(UndoName(m_slot));
    if (result.status == platform::IoStatus::NotFound) return StoreStatus::NoToken;
    if (!result.Ok()) return Fail(FromIo(result.status), result);
    m_journaled = false;
    return StoreStatus::Ok;
}

}  // namespace ordelin::softtoken
