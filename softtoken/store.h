// The token store: one folder, one image file per slot 0 to 6. A slot holds
// a token exactly when its file is a valid image. Every change is made under
// the slot's lock file and written with an atomic replace, so concurrent
// processes lose no change and a crash leaves the old or the new image.
#ifndef ORDELIN_SOFTTOKEN_STORE_H
#define ORDELIN_SOFTTOKEN_STORE_H

#include <functional>
#include <optional>
#include <string>

#include "softtoken/image.h"
#include "softtoken/platform.h"

namespace ordelin::softtoken {

constexpr int kSlotCount = 7;

inline bool IsValidSlot(long slot) { return slot >= 0 && slot < kSlotCount; }

enum class SlotState { kEmpty, kValid, kCorrupt, kUnreadable };

struct SlotContent {
    SlotState state = SlotState::kEmpty;
    ParseError error = ParseError::kNone;  // why a kCorrupt slot is corrupt
    TokenImage image;                      // when kValid
};

enum class StoreStatus { kOk, kNoToken, kCorrupt, kOccupied, kIoError };

const char* Describe(StoreStatus status);

class Store {
public:
    explicit Store(std::string dir) : dir_(std::move(dir)) {}

    // The folder named by VZ_STORE when it is set and not empty, else the
    // per-user default folder.
    static Store FromEnvironment();

    const std::string& dir() const { return dir_; }
    std::string ImagePath(int slot) const;
    std::string LockPath(int slot) const;

    SlotContent Read(int slot) const;

    // Under the slot's lock: reads the token, lets change() edit it, and
    // writes it back when change() returns true. kNoToken and kCorrupt when
    // the slot holds no valid image (change() is then not called).
    StoreStatus Update(int slot, const std::function<bool(TokenImage&)>& change);

    // Writes image into the slot. Without replace, a slot that holds any
    // file, valid or not, is left alone (kOccupied).
    StoreStatus Put(int slot, const TokenImage& image, bool replace);

    // Removes the slot's image, valid or not. kNoToken when there is none.
    StoreStatus Remove(int slot);

private:
    std::optional<platform::FileLock> LockSlot(int slot);
    bool Save(int slot, const TokenImage& image);

    std::string dir_;
};

}  // namespace ordelin::softtoken

#endif
