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
std::string TriesName(int slot) { return SlotFile(slot, ".tries"); }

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

// The slot's try record, its counters put into image where it speaks for
// the image's PINs.
TriesState ReadTries(const platform::StoreFolder& folder, int slot, TokenImage* image) {
    TriesState tries;
    const std::string path = folder.FilePath(TriesName(slot));
    SecureBytes bytes;
    const platform::IoResult read = folder.ReadFile(TriesName(slot), TRIES_FILE_SIZE, &bytes, true);
    if (read.status == platform::IoStatus::NotFound) return tries;
    tries.kind = TriesState::Unusable;
    if (read.status == platform::IoStatus::TooLarge) {
        tries.reason = path + ": not a try record (too large)";
        return tries;
    }
    if (!read.Ok()) {
        tries.reason = read.reason;
        return tries;
    }
    tries.file = ParseTriesFile(bytes.data(), bytes.size());
    if (!tries.file.sound) {
        tries.reason = path + ": not a sound try record (no copy whole)";
        return tries;
    }
    tries.kind = TriesState::Sound;
    ApplyTries(tries.file.record, image);
    return tries;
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
    if (content.state == SlotState::Valid) content.tries = ReadTries(folder, slot, &content.image);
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
    hold->m_folder.RemoveLeftovers(
        {ImageName(slot) + ".tmp.", UndoName(slot) + ".tmp.", TriesName(slot) + ".tmp."});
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

bool SlotHold::StillHeld() {
    if (m_folder.Holds(LockName(m_slot), m_lock)) return true;
    m_reason = m_folder.FilePath(LockName(m_slot)) + ": replaced while held";
    return false;
}

// before: the slot as Load() gave it, for a change of the token in it;
// nothing for a new token.
StoreStatus SlotHold::Save(const TokenImage& image, SlotContent* before) {
    if (!StillHeld()) return StoreStatus::Busy;
    if (m_journal && !m_journaled) {
        // A copy is never written over one that nobody put back.
        if (m_folder.Exists(UndoName(m_slot))) {
            m_reason = m_folder.FilePath(UndoName(m_slot)) + ": an earlier copy is still kept";
            return StoreStatus::UndoKept;
        }
        // The copy holds the counters as they are now, the record's included,
        // for the case that the PIN it counts for is gone by the time the copy
        // is put back.
        const SlotContent now = before ? SlotContent() : Read();
        const TokenImage* kept = before ? &before->image : nullptr;
        if (now.state == SlotState::Valid) kept = &now.image;
        SecureBytes copy;
        platform::IoResult result;
        if (kept)
            copy = SerializeImage(*kept);
        else
            result = m_folder.ReadFile(ImageName(m_slot), MAX_IMAGE_SIZE, &copy);
        if (result.Ok()) result = m_folder.ReplaceFile(UndoName(m_slot), copy);
        if (!result.Ok()) return Fail(FromIo(result.status), result);
        m_journaled = true;
    }
    const platform::IoResult result =
        m_folder.ReplaceFile(ImageName(m_slot), SerializeImage(image));
    if (!result.Ok()) return Fail(StoreStatus::IoError, result);
    if (!before) {
        const platform::IoResult removed = m_folder.RemoveFile(TriesName(m_slot));
        if (!removed.Ok() && removed.status != platform::IoStatus::NotFound)
            return Fail(StoreStatus::IoError, removed);
        return StoreStatus::Ok;
    }
    // A counter the change set (a restored one) goes into the record too,
    // where the record speaks for that PIN.
    if (before->tries.kind != TriesState::Sound || TriesAgree(before->tries.file.record, image))
        return StoreStatus::Ok;
    const TokenImage previous = std::move(before->image);
    before->image = image;
    const bool spends = image.userPin.triesLeft < previous.userPin.triesLeft ||
                        image.soPin.triesLeft < previous.soPin.triesLeft;
    return SaveTries(before, spends ? TriesWrite::Spend : TriesWrite::Restore);
}

StoreStatus SlotHold::Load(SlotContent* content) {
    m_reason.clear();
    *content = Read();
    switch (content->state) {
        case SlotState::Empty:
            return StoreStatus::NoToken;
        case SlotState::Corrupt:
            return StoreStatus::Corrupt;
        case SlotState::Unreadable:
            m_reason = content->reason;
            return StoreStatus::IoError;
        case SlotState::Valid:
            break;
    }
    return StoreStatus::Ok;
}

StoreStatus SlotHold::Update(const std::function<bool(TokenImage&)>& change) {
    SlotContent content;
    const StoreStatus status = Load(&content);
    if (status != StoreStatus::Ok) return status;
    TokenImage image = content.image;
    if (!change(image)) return StoreStatus::Ok;
    return Save(image, &content);
}

StoreStatus SlotHold::SaveTries(SlotContent* content, TriesWrite write, const TriesFaults& faults) {
    m_reason.clear();
    const std::string name = TriesName(m_slot);
    TriesState& tries = content->tries;
    if (tries.kind == TriesState::Unusable) {
        m_reason = tries.reason;
        return StoreStatus::IoError;
    }
    if (!StillHeld()) return StoreStatus::Busy;
    const auto injected = [&](TriesStep step) { return faults && faults(step); };
    const auto fail = [&](const char* what) {
        m_reason = m_folder.FilePath(name) + ": " + what + " failed (injected by VZ_FAULTS)";
        return StoreStatus::IoError;
    };
    const bool spend = write == TriesWrite::Spend;
    if (injected(spend ? TriesStep::Spend : TriesStep::Restore))
        return fail(spend ? "writing the spent try" : "writing the restored counter");
    // A fault in the flush lets the write through unflushed, as a failed sync does.
    const bool syncFails = spend && injected(TriesStep::Sync);
    const uint64_t sequence = tries.kind == TriesState::Sound ? tries.file.record.sequence + 1 : 1;
    const TriesRecord record = TriesOf(content->image, sequence);
    platform::IoResult result;
    int written = 0;
    if (tries.kind == TriesState::None) {
        // The first record appears whole or not at all.
        result = m_folder.ReplaceFile(name, SerializeTriesFile(record));
    } else {
        // The copy that is not current, so that a write cut short leaves the
        // current one as it was.
        written = 1 - tries.file.current;
        result = m_folder.OverwriteFile(name, static_cast<size_t>(written) * TRIES_COPY_SPACING,
                                        SerializeTriesCopy(record), spend && !syncFails);
    }
    if (!result.Ok()) return Fail(StoreStatus::IoError, result);
    tries.kind = TriesState::Sound;
    tries.file.sound = true;
    tries.file.current = written;
    tries.file.record = record;
    if (syncFails) return fail("flushing the spent try to disk");
    return StoreStatus::Ok;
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
    return Save(image, nullptr);
}

StoreStatus SlotHold::Remove() {
    m_reason.clear();
    // The image first: a record without its image counts for no token.
    platform::IoResult result = m_folder.RemoveFile(ImageName(m_slot));
    if (!result.Ok()) return Fail(FromIo(result.status), result);
    result = m_folder.RemoveFile(TriesName(m_slot));
    if (!result.Ok() && result.status != platform::IoStatus::NotFound)
        return Fail(StoreStatus::IoError, result);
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
