// The token store: one folder, one image file per slot 0 to 6. A slot holds
// a token exactly when its file is a valid image.
//
// Every change to a slot is made by the holder of the slot's lock (a
// SlotHold) and written with an atomic replace, so concurrent processes lose
// no change and a crash leaves the old or the new image. A hold may journal:
// before its first change it keeps a copy of the image (token-N.undo), the
// slot's last committed state. Commit() drops the copy; Abort() puts it back.
// When the holder dies instead, the next one to take the slot puts the copy
// back, so the token is as it was before the dead holder's changes; only the
// PIN retry counters keep what was spent. Until then readers see the copy,
// never a holder's unfinished changes. A copy that cannot be put back (no
// room, a read-only store) or that is not a sound copy of this slot's token
// is kept, and no hold is granted until it is played back or discarded
// (vzkey undo).
//
// The PIN retry counters live in the try record beside the image
// (token-N.tries, tries.h) once a try has been spent: a spent try is one
// write in place, on disk before the PIN is compared; a restored counter is
// one write that is not waited for. The record is no part of the undo copy,
// so tries spent stay spent through every rollback. Readers get the image
// with the record's counters in it.
#ifndef ORDELIN_SOFTTOKEN_STORE_H
#define ORDELIN_SOFTTOKEN_STORE_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "softtoken/image.h"
#include "softtoken/platform.h"
#include "softtoken/tries.h"

namespace ordelin::softtoken {

constexpr int SLOT_COUNT = 7;

// How long taking a slot that another connection holds waits before it
// gives up with StoreStatus::Busy.
constexpr std::chrono::milliseconds HOLD_WAIT{5000};

inline bool IsValidSlot(long slot) { return slot >= 0 && slot < SLOT_COUNT; }

enum class SlotState { Empty, Valid, Corrupt, Unreadable };

// The slot's try record as it was read.
struct TriesState {
    // None: no record (a store from before, or no try spent yet). Unusable:
    // one that is not sound, not the owner's alone or cannot be read; no PIN
    // can be checked until it is fixed (reason says why).
    enum Kind { None, Sound, Unusable } kind = None;
    TriesFile file;  // when Sound
    std::string reason;
};

struct SlotContent {
    SlotState state = SlotState::Empty;
    ParseError error = ParseError::None;  // why a Corrupt slot is corrupt
    std::string reason;                   // why an Unreadable slot cannot be read
    TokenImage image;                     // when Valid, with the try record's counters
    TriesState tries;
    // When a dead holder's copy could not be put back: why. The content is
    // then the copy's, the slot's last committed state.
    std::string pendingUndo;
};

enum class StoreStatus { Ok, NoToken, Corrupt, Occupied, Busy, Unsafe, IoError, UndoKept };

// How a hold is taken.
struct HoldOptions {
    bool create = false;   // make the store folder when it is missing
    bool journal = false;  // keep a copy of the image before the first change
    bool playBack = true;  // put back a copy a dead holder left (else leave it to Undo())
    std::chrono::milliseconds wait = HOLD_WAIT;
};

// What a slot's kept copy holds, for a person to decide on.
struct UndoContent {
    enum State { None, Sound, Unreadable, Corrupt, Foreign } state = None;
    std::string reason;  // why it is not sound
    TokenImage image;    // when Sound or Foreign: the copy, its tries as they are now
};

// How a change of a PIN's counter reaches the disk. A spent try is on disk
// before the call goes on; a restored counter is not waited for: losing it
// in a crash costs the owner a try and never gives one.
enum class TriesWrite { Spend, Restore };

// The steps of a try record's write that a test can make fail (VZ_FAULTS):
// the spent try's write, its flush to disk, the restored counter's write.
enum class TriesStep { Spend, Sync, Restore };
using TriesFaults = std::function<bool(TriesStep)>;

const char* Describe(StoreStatus status);

class SlotHold;

class Store {
public:
    explicit Store(std::string dir) : m_dir(std::move(dir)) {}

    // The folder named by VZ_STORE when it is set and not empty, else the
    // per-user default folder.
    static Store FromEnvironment();

    const std::string& Dir() const { return m_dir; }
    std::string ImagePath(int slot) const;

    // The slot's last committed state. A copy left by a holder that died is
    // put back first; while a holder is at work, or when the copy cannot be
    // put back, the copy is what is read.
    SlotContent Read(int slot) const;

    // Takes the slot's lock, waiting up to options.wait (calling pause
    // between attempts), and puts back a copy that a dead holder left. When
    // that fails, no hold is granted (UndoKept or IoError, with the reason)
    // and the copy stays.
    StoreStatus Hold(int slot, const HoldOptions& options, const platform::Pause& pause,
                     std::unique_ptr<SlotHold>* out) const;

    // One change under the slot's lock, as SlotHold's of the same names
    // (Put makes the store folder when it is missing).
    StoreStatus Update(int slot, const std::function<bool(TokenImage&)>& change);
    StoreStatus Put(int slot, const TokenImage& image, bool replace);
    StoreStatus Remove(int slot);

    // Why the last failed operation failed, in the system's words (the path
    // and its error text), when it was the store's fault.
    const std::string& LastReason() const { return m_reason; }

private:
    std::string m_dir;
    mutable std::string m_reason;
};

// The exclusive right to change one slot, until the object is destroyed
// (and by the system until the process ends, however it ends).
class SlotHold {
public:
    SlotHold(const SlotHold&) = delete;
    SlotHold& operator=(const SlotHold&) = delete;
    ~SlotHold() = default;

    int Slot() const { return m_slot; }
    SlotContent Read() const;

    // The slot's token into *content: NoToken, Corrupt, or IoError with the
    // reason when the slot holds no valid image.
    StoreStatus Load(SlotContent* content);

    // Reads the token, lets change() edit it, and writes it back when
    // change() returns true. NoToken and Corrupt when the slot holds no
    // valid image (change() is then not called).
    StoreStatus Update(const std::function<bool(TokenImage&)>& change);

    // Writes the PIN counters of content->image (as Load() gave it, a
    // counter changed) into the try record, making one when there is none,
    // and keeps content->tries up to date. IoError with the reason when the
    // record is unusable; faults (if any) may make a step fail.
    StoreStatus SaveTries(SlotContent* content, TriesWrite write,
                          const TriesFaults& faults = nullptr);

    // Writes image into the slot, a new token: a try record of the slot's
    // earlier token goes. Without replace, a slot that holds any file, valid
    // or not, is left alone (Occupied).
    StoreStatus Put(const TokenImage& image, bool replace);

    // Removes the slot's image, valid or not, then its try record. NoToken
    // when there is no image.
    StoreStatus Remove();

    // Keeps every change made under the hold: drops the journal.
    StoreStatus Commit();

    // Undoes every change made under the hold: puts the journal back. When
    // that fails the journal stays for the next holder.
    StoreStatus Abort();

    // The copy a dead holder left, for a hold taken without playBack.
    UndoContent Undo() const;
    // Puts that copy back (a Foreign one too: the person decided), or drops it.
    StoreStatus RestoreUndo();
    StoreStatus DiscardUndo();

    const std::string& LastReason() const { return m_reason; }

private:
    friend class Store;
    SlotHold(platform::StoreFolder folder, platform::FileLock lock, int slot, bool journal);
    StoreStatus Save(const TokenImage& image, SlotContent* before);
    bool StillHeld();
    StoreStatus Fail(StoreStatus status, const platform::IoResult& result);
    StoreStatus PlayBack(bool foreignToo);

    platform::StoreFolder m_folder;
    platform::FileLock m_lock;
    int m_slot;
    bool m_journal;
    bool m_journaled = false;
    std::string m_reason;
};

}  // namespace ordelin::softtoken

#endif
