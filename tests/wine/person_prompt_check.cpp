// The bridge's dialog for the person, asked directly, one case after another.
// Before each dialog it prints "asking CASE TITLE" (TITLE is the window's
// caption); tests/wine/person_prompt_check.py finds the window by that title
// and types what the case needs, and this program checks the answer.
//
// Usage: person_prompt_check.exe TAG          the cases, with origins made unique by TAG
//        person_prompt_check.exe TAG alone    one dialog, where none can be shown
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge/person_prompt.h"
#include "tests/wine/check.h"

using ordelin::bridge::MakeSystemPersonPrompt;
using ordelin::bridge::PromptAnswer;
using ordelin::bridge::PromptKind;
using ordelin::bridge::PromptRequest;
using ordelin::bridge::PromptSettings;
using ordelin::bridge::PromptStatus;
using wine_check::Check;

namespace {

using Clock = std::chrono::steady_clock;

std::string tag;

const char* StatusName(PromptStatus status) {
    switch (status) {
        case PromptStatus::Answered:
            return "answered";
        case PromptStatus::Cancelled:
            return "cancelled";
        case PromptStatus::Unavailable:
            break;
    }
    return "unavailable";
}

std::string HexBytes(const std::string& bytes) {
    std::string out;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        out += digits;
    }
    return out;
}

std::string Origin(const std::string& name) { return "https://" + name + "." + tag + ".example"; }
std::string Title(const std::string& name) { return "Ordelin: " + Origin(name); }

PromptRequest Request(PromptKind kind, const std::string& name, const std::string& what,
                      const std::string& note = {}) {
    PromptRequest request;
    request.kind = kind;
    request.origin = Origin(name);
    request.description = request.origin + " " + what;
    request.note = note;
    return request;
}

// Announces the case to the driver, then asks.
PromptAnswer Ask(ordelin::bridge::IPersonPrompt& prompt, const std::string& name,
                 const PromptRequest& request) {
    std::printf("asking %s %s\n", name.c_str(), Title(name).c_str());
    std::fflush(stdout);
    return prompt.Ask(request);
}

void Expect(const std::string& name, const PromptAnswer& answer, PromptStatus status,
            const std::string& pin = {}, const std::string& newPin = {}) {
    Check(answer.status == status && answer.pin == pin && answer.newPin == newPin, name,
          std::string("got ") + StatusName(answer.status) + " [" + HexBytes(answer.pin) + "] [" +
              HexBytes(answer.newPin) + "] " + answer.detail);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool Shown(const std::string& title) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, title.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, title.c_str(), -1, wide.data(), n);
    HWND window = FindWindowW(nullptr, wide.c_str());
    return window != nullptr && IsWindowVisible(window);
}

// Waits up to ten seconds for the window with this caption to be shown or
// hidden; true when it was.
bool WaitForWindow(const std::string& title, bool shown) {
    for (int i = 0; i < 1000; ++i) {
        if (Shown(title) == shown) return true;
        Sleep(10);
    }
    return false;
}

// The PIN fields of every dialog this thread destroys, with the length of
// the text each still held at that moment: a PIN must be gone from its field
// before the dialog goes.
std::vector<int> fieldLengths;

BOOL CALLBACK NoteField(HWND child, LPARAM) {
    wchar_t name[16] = {};
    if (GetClassNameW(child, name, 16) > 0 && lstrcmpiW(name, L"Edit") == 0)
        fieldLengths.push_back(GetWindowTextLengthW(child));
    return TRUE;
}

LRESULT CALLBACK WatchDestroy(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_DESTROYWND) {
        HWND window = reinterpret_cast<HWND>(wParam);
        wchar_t name[16] = {};
        if (GetClassNameW(window, name, 16) > 0 && lstrcmpW(name, L"#32770") == 0)
            EnumChildWindows(window, NoteField, 0);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

// The prompt to abort when its dialog is being created, from that thread.
ordelin::bridge::IPersonPrompt* abortOnCreate = nullptr;

LRESULT CALLBACK AbortOnCreate(int code, WPARAM wParam, LPARAM lParam) {
    wchar_t name[16] = {};
    if (code == HCBT_CREATEWND && abortOnCreate != nullptr &&
        GetClassNameW(reinterpret_cast<HWND>(wParam), name, 16) > 0 &&
        lstrcmpW(name, L"#32770") == 0) {
        abortOnCreate->Abort();
        abortOnCreate = nullptr;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void PersonCases() {
    PromptSettings settings;
    settings.timeoutSeconds = 30;  // a case whose keys went astray still ends
    auto prompt = MakeSystemPersonPrompt(settings);
    HHOOK watch = SetWindowsHookExW(WH_CBT, WatchDestroy, nullptr, GetCurrentThreadId());

    // Return on the empty field does nothing; then 1234 and Return.
    Expect("PIN typed",
           Ask(*prompt, "pin",
               Request(PromptKind::Pin, "pin", "wants to sign you in with your USB key")),
           PromptStatus::Answered, "1234");
    Expect("non-ASCII PIN comes back as UTF-8",
           Ask(*prompt, "unicode",
               Request(PromptKind::Pin, "unicode",
                       "wants to sign you in with your USB key. Texts shown as sent: 100% & "
                       "<b>more</b>, 张三.",
                       "The PIN was wrong; 7 tries are left.")),
           PromptStatus::Answered,
           "\xc3\xa4\xc3\xa9\xe2\x82\xac"
           "1");
    Expect("Escape cancels",
           Ask(*prompt, "escape", Request(PromptKind::Pin, "escape", "wants to sign you in")),
           PromptStatus::Cancelled);
    // A PIN typed, then the window closed (Alt+F4).
    Expect("closing the window cancels",
           Ask(*prompt, "close", Request(PromptKind::Pin, "close", "wants to sign you in")),
           PromptStatus::Cancelled);
    // Two new PINs that differ keep the dialog up; the second try matches.
    Expect("new PIN typed twice, after a mismatch",
           Ask(*prompt, "newpin",
               Request(PromptKind::NewPin, "newpin", "wants to change the PIN of your USB key")),
           PromptStatus::Answered, "1234", "5678");
    Expect("Return refuses consent",
           Ask(*prompt, "refuse",
               Request(PromptKind::Confirm, "refuse", "wants to read this computer's identifiers")),
           PromptStatus::Cancelled);
    Expect("Allow gives consent",
           Ask(*prompt, "allow",
               Request(PromptKind::Confirm, "allow",
                       "wants to set up your USB key for signing in as \"A rather long name that "
                       "the page gave, long enough to need a few lines of the dialog to be shown "
                       "whole\". This replaces the key stored on it. Do you allow it?")),
           PromptStatus::Answered);

    // Nobody answers: the dialog is cancelled after the settings' timeout.
    PromptSettings quick;
    quick.timeoutSeconds = 1;
    auto impatient = MakeSystemPersonPrompt(quick);
    const auto asked = Clock::now();
    Expect("an unanswered dialog is cancelled",
           Ask(*impatient, "timeout", Request(PromptKind::Pin, "timeout", "wants to sign you in")),
           PromptStatus::Cancelled);
    const double waited = Seconds(Clock::now() - asked);
    Check(waited >= 0.9 && waited < 10, "after the timeout", std::to_string(waited) + " s");

    // PIN, non-ASCII PIN, Escape, close, new PIN and timeout: 1 + 1 + 1 + 1 + 3
    // + 1 fields, typed into but for Escape's.
    UnhookWindowsHookEx(watch);
    std::string lengths;
    for (int n : fieldLengths) lengths += std::to_string(n) + " ";
    Check(fieldLengths.size() == 8 &&
              std::all_of(fieldLengths.begin(), fieldLengths.end(), [](int n) { return n == 0; }),
          "every PIN field was empty when its dialog went", lengths);

    // Abort from another thread closes the dialog that is up, and every
    // later Ask is cancelled without a dialog.
    auto aborted = MakeSystemPersonPrompt(settings);
    bool seen = false;
    bool hidden = false;
    Clock::time_point abortedAt{};
    double hiding = 0;
    std::thread browserGone([&] {
        seen = WaitForWindow(Title("abort"), true);
        Sleep(300);
        abortedAt = Clock::now();
        aborted->Abort();
        hidden = WaitForWindow(Title("abort"), false);
        hiding = Seconds(Clock::now() - abortedAt);
    });
    const PromptAnswer answer =
        Ask(*aborted, "abort", Request(PromptKind::NewPin, "abort", "wants to change the PIN"));
    browserGone.join();
    const double returning = Seconds(Clock::now() - abortedAt);
    Check(seen, "the dialog to abort was shown");
    Expect("Abort cancels the open dialog", answer, PromptStatus::Cancelled);
    Check(hidden && hiding < 0.5, "Abort closes it at once", std::to_string(hiding) + " s");
    Check(returning < 1.0, "and Ask returns", std::to_string(returning) + " s");
    const auto later = Clock::now();
    Expect("an Ask after Abort is cancelled",
           Ask(*aborted, "later", Request(PromptKind::Pin, "later", "wants to sign you in")),
           PromptStatus::Cancelled);
    Check(Seconds(Clock::now() - later) < 0.1, "without a dialog");

    // Abort while the dialog is being made, before it is up: it never shows
    // (else it would wait for its 30 s timeout).
    auto opening = MakeSystemPersonPrompt(settings);
    abortOnCreate = opening.get();
    HHOOK hook = SetWindowsHookExW(WH_CBT, AbortOnCreate, nullptr, GetCurrentThreadId());
    const auto start = Clock::now();
    Expect("Abort while the dialog opens cancels it",
           Ask(*opening, "opening", Request(PromptKind::Pin, "opening", "wants to sign you in")),
           PromptStatus::Cancelled);
    UnhookWindowsHookEx(hook);
    Check(abortOnCreate == nullptr && Seconds(Clock::now() - start) < 1.0, "at once");
}

// Where no dialog can be shown, Ask says so instead of failing silently.
void AloneCase() {
    auto prompt = MakeSystemPersonPrompt(PromptSettings{});
    const PromptAnswer answer =
        Ask(*prompt, "alone", Request(PromptKind::Pin, "alone", "wants to sign you in"));
    Check(answer.status == PromptStatus::Unavailable && !answer.detail.empty(),
          "no display: the dialog is unavailable",
          std::string(StatusName(answer.status)) + " " + answer.detail);
    std::printf("detail: %s\n", answer.detail.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Lines end in LF alone, as the driver reads them.
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        std::fprintf(stderr, "usage: person_prompt_check TAG [alone]\n");
        return 2;
    }
    tag = argv[1];
    if (argc > 2 && std::string(argv[2]) == "alone")
        AloneCase();
    else
        PersonCases();
    return wine_check::Summary();
}
