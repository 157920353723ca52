// The person's own say: the bridge asks the person at the keyboard for a PIN or
// for consent in a dialog of this program's, never through the page. The
// origin policy decides when to ask; the page cannot. One implementation per
// platform (pinentry on Linux, a resource dialog on Windows) and a scripted
// stand-in for tests.
#ifndef ORDELIN_BRIDGE_PERSON_PROMPT_H
#define ORDELIN_BRIDGE_PERSON_PROMPT_H

#include <memory>
#include <string>

#include "crypto/secure_bytes.h"

namespace ordelin::bridge {

enum class PromptKind {
    Pin,      // one PIN
    NewPin,   // the current PIN and a new one (typed twice; the dialog compares them)
    Confirm,  // yes or no, no PIN
};

struct PromptRequest {
    PromptKind kind = PromptKind::Confirm;
    std::string origin;       // the calling page's origin, as the browser reported it
    std::string description;  // UTF-8: what is about to happen, naming the origin
    std::string note;         // UTF-8, may be empty: e.g. why a PIN is asked again
};

enum class PromptStatus {
    Answered,     // Pin/NewPin: the PINs are filled in; Confirm: the person agreed
    Cancelled,    // the person refused or closed the dialog, or it was aborted
    Unavailable,  // no dialog could be shown (no display, no program, it failed)
};

// What the person answered. The PINs are wiped when the answer goes away.
struct PromptAnswer {
    PromptStatus status = PromptStatus::Unavailable;
    std::string pin;     // Pin, NewPin: the (current) PIN
    std::string newPin;  // NewPin: the new PIN
    std::string detail;  // Unavailable: why, for the log; never a PIN
    PromptAnswer() = default;
    PromptAnswer(const PromptAnswer&) = delete;
    PromptAnswer& operator=(const PromptAnswer&) = delete;
    PromptAnswer(PromptAnswer&&) = default;
    PromptAnswer& operator=(PromptAnswer&&) = default;
    ~PromptAnswer() {
        Wipe(pin);
        Wipe(newPin);
    }
};

class IPersonPrompt {
public:
    virtual ~IPersonPrompt() = default;
    // Shows the dialog and waits for the person.
    virtual PromptAnswer Ask(const PromptRequest& request) = 0;
    // From another thread, when the browser went away: a dialog that is up
    // closes at once and its Ask returns Cancelled; later Asks return Cancelled.
    virtual void Abort() = 0;
};

// How the platform's dialog is shown.
struct PromptSettings {
    // Linux: the pinentry program to run; empty for the built-in choice.
    std::string pinentryProgram;
    // A dialog nobody answers is cancelled after this long.
    int timeoutSeconds = 60;
};

// The platform's dialog: a pinentry program on Linux (bridge/person_prompt_pinentry.cpp),
// the program's own resource dialog on Windows (bridge/person_prompt_win32.cpp).
std::unique_ptr<IPersonPrompt> MakeSystemPersonPrompt(const PromptSettings& settings);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_PERSON_PROMPT_H
