// The person's dialog on Windows: a modal dialog from this program's own
// resources (bridge/person_prompt.rc), with no owner window, above other
// windows and in the foreground. It shows the origin in bold, what is about to
// happen and an optional note; the PIN fields are password edits whose text is
// read into wiped buffers and overwritten before the dialog goes away.
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "bridge/person_prompt.h"
#include "bridge/person_prompt_ids.h"
#include "bridge/win32_text.h"
#include "crypto/secure_bytes.h"

namespace ordelin::bridge {

namespace {

// Posted by Abort to the dialog that is up.
constexpr UINT WM_PROMPT_ABORT = WM_APP + 1;
constexpr UINT_PTR TIMEOUT_TIMER = 1;
// The most lines a text of the request may take before it is cut short.
constexpr int MAX_TEXT_LINES = 12;

const wchar_t NEW_PINS_DIFFER[] = L"The new PINs differ. Type the new PIN twice again.";

using WideSecret = std::vector<wchar_t, WipingAllocator<wchar_t>>;

// The text of an edit control, into a buffer that is wiped when it goes.
WideSecret ReadEdit(HWND dialog, int id) {
    HWND edit = GetDlgItem(dialog, id);
    const int length = GetWindowTextLengthW(edit);
    WideSecret text(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = GetWindowTextW(edit, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);  // shrinks in place
    return text;
}

// The UTF-8 of a secret, written straight into its final string.
void PutUtf8(const WideSecret& text, std::string* out) {
    Wipe(*out);
    if (text.empty()) return;
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return;
    out->resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out->data(), n, nullptr, nullptr);
}

// Overwrites what an edit control holds with as many fill characters, so the
// control's own buffer no longer has the PIN, then empties it and its undo
// buffer. Missing controls (the dialog kind has none) are skipped.
void ClearEdit(HWND dialog, int id) {
    HWND edit = GetDlgItem(dialog, id);
    if (edit == nullptr) return;
    const int length = GetWindowTextLengthW(edit);
    if (length > 0)
        SetWindowTextW(edit, std::wstring(static_cast<std::size_t>(length), L'x').c_str());
    SetWindowTextW(edit, L"");
    SendMessageW(edit, EM_EMPTYUNDOBUFFER, 0, 0);
}

bool HasText(HWND dialog, int id) {
    HWND edit = GetDlgItem(dialog, id);
    return edit != nullptr && GetWindowTextLengthW(edit) > 0;
}

int TemplateOf(PromptKind kind) {
    switch (kind) {
        case PromptKind::Pin:
            return IDD_PROMPT_PIN;
        case PromptKind::NewPin:
            return IDD_PROMPT_NEWPIN;
        case PromptKind::Confirm:
            break;
    }
    return IDD_PROMPT_CONFIRM;
}

std::string ErrorText(DWORD code) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string s;
    if (text != nullptr) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
        if (n > 1) {
            s.resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n, nullptr, nullptr);
            s.resize(static_cast<std::size_t>(n - 1));
        }
        LocalFree(text);
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return "error " + std::to_string(code) + (s.empty() ? "" : ": " + s);
}

// Sizes a text to the lines it needs (an empty one goes), at most
// MAX_TEXT_LINES, and moves the controls below it and the dialog's bottom
// edge by the difference; the dialog stays centred where it was.
void FitText(HWND window, int id) {
    HWND text = GetDlgItem(window, id);
    RECT box{};
    GetWindowRect(text, &box);
    const int length = GetWindowTextLengthW(text);
    int height = 0;
    if (length > 0) {
        std::wstring content(static_cast<std::size_t>(length) + 1, L'\0');
        GetWindowTextW(text, content.data(), length + 1);
        UINT format = DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX;
        if ((GetWindowLongW(text, GWL_STYLE) & SS_EDITCONTROL) != 0) format |= DT_EDITCONTROL;
        HDC dc = GetDC(text);
        HGDIOBJ previous =
            SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(text, WM_GETFONT, 0, 0)));
        RECT need{0, 0, box.right - box.left, 0};
        DrawTextW(dc, content.c_str(), length, &need, format);
        TEXTMETRICW metrics{};
        GetTextMetricsW(dc, &metrics);
        SelectObject(dc, previous);
        ReleaseDC(text, dc);
        height = std::min<int>(need.bottom, metrics.tmHeight * MAX_TEXT_LINES);
    } else {
        ShowWindow(text, SW_HIDE);
    }
    const int shift = height - (box.bottom - box.top);
    if (shift == 0) return;
    for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        if (r.top < box.bottom) continue;
        MapWindowPoints(HWND_DESKTOP, window, reinterpret_cast<POINT*>(&r), 2);
        SetWindowPos(child, nullptr, r.left, r.top + shift, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowPos(text, nullptr, 0, 0, box.right - box.left, height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    RECT frame{};
    GetWindowRect(window, &frame);
    SetWindowPos(window, nullptr, frame.left, frame.top - shift / 2, frame.right - frame.left,
                 frame.bottom - frame.top + shift, SWP_NOZORDER | SWP_NOACTIVATE);
}

// A GDI font, deleted with its owner.
struct FontDeleter {
    void operator()(HFONT font) const { DeleteObject(font); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

class Win32PersonPrompt final : public IPersonPrompt {
public:
    explicit Win32PersonPrompt(int timeoutSeconds) : m_timeoutSeconds(timeoutSeconds) {}

    PromptAnswer Ask(const PromptRequest& request) override;
    void Abort() override;

private:
    // What one dialog works with; its address is the dialog's user data.
    struct Dialog {
        Win32PersonPrompt* prompt = nullptr;
        const PromptRequest* request = nullptr;
        PromptAnswer* answer = nullptr;
        FontHandle originFont;
    };

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Open(HWND window, Dialog* dialog);
    void Accept(HWND window, Dialog* dialog);
    void Close(HWND window, Dialog* dialog, PromptStatus status, std::string detail = {});
    static void UpdateOk(HWND window, PromptKind kind);

    const int m_timeoutSeconds;
    std::mutex m_askLock;  // one dialog at a time
    std::mutex m_lock;     // guards the two below, shared with Abort
    HWND m_window = nullptr;
    bool m_aborted = false;
};

PromptAnswer Win32PersonPrompt::Ask(const PromptRequest& request) {
    std::lock_guard<std::mutex> ask(m_askLock);
    PromptAnswer answer;
    answer.status = PromptStatus::Cancelled;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_aborted) return answer;
    }
    Dialog dialog;
    dialog.prompt = this;
    dialog.request = &request;
    dialog.answer = &answer;
    SetLastError(ERROR_SUCCESS);
    const INT_PTR result =
        DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(TemplateOf(request.kind)),
                        nullptr, DialogProc, reinterpret_cast<LPARAM>(&dialog));
    if (result <= 0) {
        // Never opened: no window station, no display, no template.
        const DWORD error = GetLastError();
        answer.status = PromptStatus::Unavailable;
        answer.detail = "the dialog could not be shown (" + ErrorText(error) + ")";
    }
    if (answer.status != PromptStatus::Answered) {
        Wipe(answer.pin);
        Wipe(answer.newPin);
    }
    return answer;
}

void Win32PersonPrompt::Abort() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_aborted = true;
    if (m_window != nullptr) PostMessageW(m_window, WM_PROMPT_ABORT, 0, 0);
}

INT_PTR CALLBACK Win32PersonPrompt::DialogProc(HWND window, UINT message, WPARAM wParam,
                                               LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* dialog = reinterpret_cast<Dialog*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        dialog->prompt->Open(window, dialog);
        return FALSE;  // Open set the focus
    }
    auto* dialog = reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (dialog == nullptr) return FALSE;
    Win32PersonPrompt& prompt = *dialog->prompt;
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK:
                    if (IsWindowEnabled(GetDlgItem(window, IDOK))) prompt.Accept(window, dialog);
                    return TRUE;
                case IDCANCEL:  // the Cancel button, Escape and the close box
                    prompt.Close(window, dialog, PromptStatus::Cancelled);
                    return TRUE;
                case IDC_PROMPT_PIN:
                case IDC_PROMPT_NEW_PIN:
                case IDC_PROMPT_REPEAT_PIN:
                    if (HIWORD(wParam) == EN_CHANGE) UpdateOk(window, dialog->request->kind);
                    return TRUE;
                default:
                    return FALSE;
            }
        case WM_TIMER:
            if (wParam != TIMEOUT_TIMER) return FALSE;
            prompt.Close(window, dialog, PromptStatus::Cancelled,
                         "no answer within " + std::to_string(prompt.m_timeoutSeconds) + " s");
            return TRUE;
        case WM_PROMPT_ABORT:
            prompt.Close(window, dialog, PromptStatus::Cancelled, "aborted");
            return TRUE;
        default:
            return FALSE;
    }
}

void Win32PersonPrompt::Open(HWND window, Dialog* dialog) {
    const PromptRequest& request = *dialog->request;
    bool aborted = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        aborted = m_aborted;
        if (!aborted) m_window = window;
    }
    if (aborted) {
        // Abort came while the dialog was being made: it never shows.
        Close(window, dialog, PromptStatus::Cancelled, "aborted");
        return;
    }
    const std::wstring origin = Wide(request.origin);
    SetWindowTextW(window, origin.empty() ? L"Ordelin" : (L"Ordelin: " + origin).c_str());
    SetDlgItemTextW(window, IDC_PROMPT_ORIGIN, origin.c_str());
    SetDlgItemTextW(window, IDC_PROMPT_DESCRIPTION, Wide(request.description).c_str());
    SetDlgItemTextW(window, IDC_PROMPT_NOTE, Wide(request.note).c_str());

    // The origin in the bold form of the dialog's font.
    LOGFONTW face{};
    auto* font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    if (font != nullptr && GetObjectW(font, sizeof face, &face) == sizeof face) {
        face.lfWeight = FW_BOLD;
        dialog->originFont.reset(CreateFontIndirectW(&face));
        if (dialog->originFont)
            SendDlgItemMessageW(window, IDC_PROMPT_ORIGIN, WM_SETFONT,
                                reinterpret_cast<WPARAM>(dialog->originFont.get()), FALSE);
    }
    // Top down: each fit moves what lies below it.
    for (int id : {IDC_PROMPT_ORIGIN, IDC_PROMPT_DESCRIPTION, IDC_PROMPT_NOTE}) FitText(window, id);

    if (m_timeoutSeconds > 0)
        SetTimer(window, TIMEOUT_TIMER, static_cast<UINT>(m_timeoutSeconds) * 1000U, nullptr);
    UpdateOk(window, request.kind);
    SetForegroundWindow(window);
    SetFocus(GetDlgItem(window, request.kind == PromptKind::Confirm ? IDCANCEL : IDC_PROMPT_PIN));
}

void Win32PersonPrompt::Accept(HWND window, Dialog* dialog) {
    PromptAnswer& answer = *dialog->answer;
    switch (dialog->request->kind) {
        case PromptKind::Confirm:
            break;
        case PromptKind::Pin:
            PutUtf8(ReadEdit(window, IDC_PROMPT_PIN), &answer.pin);
            break;
        case PromptKind::NewPin: {
            const WideSecret fresh = ReadEdit(window, IDC_PROMPT_NEW_PIN);
            const WideSecret repeated = ReadEdit(window, IDC_PROMPT_REPEAT_PIN);
            if (fresh != repeated) {
                // Both new fields again, the current PIN stays.
                SetDlgItemTextW(window, IDC_PROMPT_PROBLEM, NEW_PINS_DIFFER);
                ClearEdit(window, IDC_PROMPT_NEW_PIN);
                ClearEdit(window, IDC_PROMPT_REPEAT_PIN);
                SetFocus(GetDlgItem(window, IDC_PROMPT_NEW_PIN));
                UpdateOk(window, PromptKind::NewPin);
                return;
            }
            PutUtf8(ReadEdit(window, IDC_PROMPT_PIN), &answer.pin);
            PutUtf8(fresh, &answer.newPin);
            break;
        }
    }
    Close(window, dialog, PromptStatus::Answered);
}

void Win32PersonPrompt::Close(HWND window, Dialog* dialog, PromptStatus status,
                              std::string detail) {
    KillTimer(window, TIMEOUT_TIMER);
    for (int id : {IDC_PROMPT_PIN, IDC_PROMPT_NEW_PIN, IDC_PROMPT_REPEAT_PIN})
        ClearEdit(window, id);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_window == window) m_window = nullptr;
    }
    dialog->answer->status = status;
    dialog->answer->detail = std::move(detail);
    EndDialog(window, 1);
}

// OK needs every PIN field filled: a Return meant for another window must not
// send an empty PIN to the token.
void Win32PersonPrompt::UpdateOk(HWND window, PromptKind kind) {
    bool ready = true;
    if (kind != PromptKind::Confirm) ready = HasText(window, IDC_PROMPT_PIN);
    if (kind == PromptKind::NewPin)
        ready =
            ready && HasText(window, IDC_PROMPT_NEW_PIN) && HasText(window, IDC_PROMPT_REPEAT_PIN);
    EnableWindow(GetDlgItem(window, IDOK), ready ? TRUE : FALSE);
}

}  // namespace

std::unique_ptr<IPersonPrompt> MakeSystemPersonPrompt(const PromptSettings& settings) {
    return std::make_unique<Win32PersonPrompt>(settings.timeoutSeconds);
}

}  // namespace ordelin::bridge
