#include "softtoken/store.h"

namespace ordelin::softtoken {

const char* Describe(StoreStatus status) {
    switch (status) {
        case StoreStatus::kOk:
            return "ok";
        case StoreStatus::kNoToken:
            return "no token in this slot";
        case StoreStatus::kCorrupt:
            return "the slot's image is corrupt";
        case StoreStatus::kOccupied:
            return "the slot already holds an image";
        case StoreStatus::kIoError:
            return "the store could not be read or written";
    }
    return "unknown";
}

Store Store::FromEnvironment() {
    std::optional<std::string> dir = platform::GetEnv("VZ_STORE");
    if (dir && !dir->empty()) return Store(*dir);
    return Store(platform::DefaultStoreDir());
}

std::string Store::ImagePath(int slot) const {
    return platform::JoinPath(dir_, "token-" + std::to_string(slot) + ".img");
}

std::string Store::LockPath(int slot) const {
    return platform::JoinPath(dir_, "token-" + std::to_string(slot) + ".lock");
}

SlotContent Store::Read(int slot) const {
    SlotContent content;
    if (!IsValidSlot(slot) || dir_.empty()) return content;
    SecureBytes bytes;
    switch (platform::ReadWholeFile(ImagePath(slot), kMaxImageSize, &bytes)) {
        case platform::ReadStatus::kNotFound:
            return content;
        case platform::ReadStatus::kError:
            content.state = SlotState::kUnreadable;
            return content;
        case platform::ReadStatus::kTooLarge:
            content.state = SlotState::kCorrupt;
            content.error = ParseError::kBadLength;
            return content;
        case platform::ReadStatus::kOk:
            break;
    }
    content.error = ParseImage(bytes.data(), bytes.size(), &content.image);
    content.state = content.error == ParseError::kNone ? SlotState::kValid : SlotState::kCorrupt;
    return content;
}

std::optional<platform::FileLock> Store::LockSlot(int slot) {
    if (!IsValidSlot(slot) || dir_.empty() || !platform::EnsureDirectory(dir_)) return std::nullopt;
    return platform::FileLock::Acquire(LockPath(slot));
}

bool Store::Save(int slot, const TokenImage& image) {
    return platform::ReplaceFileAtomically(ImagePath(slot), SerializeImage(image));
}

StoreStatus Store::Update(int slot, const std::function<bool(TokenImage&)>& change) {
    if (!IsValidSlot(slot)) return StoreStatus::kNoToken;
    if (Read(slot).state == SlotState::kEmpty)
        return StoreStatus::kNoToken;  // no lock file for empty slots
    std::optional<platform::FileLock> lock = LockSlot(slot);
    if (!lock) return StoreStatus::kIoError;
    SlotContent content = Read(slot);
    switch (content.state) {
        case SlotState::kEmpty:
            return StoreStatus::kNoToken;
        case SlotState::kCorrupt:
            return StoreStatus::kCorrupt;
        case SlotState::kUnreadable:
            return StoreStatus::kIoError;
        case SlotState::kValid:
            break;
    }
    if (!change(content.image)) return StoreStatus::kOk;
    return Save(slot, content.image) ? StoreStatus::kOk : StoreStatus::kIoError;
}

StoreStatus Store::Put(int slot, const TokenImage& image, bool replace) {
    std::optional<platform::FileLock> lock = LockSlot(slot);
    if (!lock) return StoreStatus::kIoError;
    if (!replace && Read(slot).state != SlotState::kEmpty) return StoreStatus::kOccupied;
    return Save(slot, image) ? StoreStatus::kOk : StoreStatus::kIoError;
}

StoreStatus Store::Remove(int slot) {
    if (!IsValidSlot(slot) || dir_.empty()) return StoreStatus::kNoToken;
    if (Read(slot).state == SlotState::kEmpty) return StoreStatus::kNoToken;
    std::optional<platform::FileLock> lock = LockSlot(slot);
    if (!lock) return StoreStatus::kIoError;
    switch (platform::RemoveFile(ImagePath(slot))) {
        case platform::RemoveStatus::kRemoved:
            return StoreStatus::kOk;
        case platform::RemoveStatus::kNotFound:
            return StoreStatus::kNoToken;
        case platform::RemoveStatus::kError:
            return StoreStatus::kIoError;
    }
    return StoreStatus::kIoError;
}

}  // namespace ordelin::softtoken
