// Watches for the control's message boxes (and its about box): for each
// expected box in turn, waits for it by its caption, checks its text, says
// "shown" (so that the shell can dismiss it with xdotool) and waits until it
// has gone.
//
// usage: boxwatch.exe NAME...   (names of texts in the table below)
#include <windows.h>

#include <cstring>
#include <string>

#include "check.h"

using wine_check::Check;

namespace {

// The caption of every message of the control.
const wchar_t CAPTION[] = L"Tovaris\u767b\u5f55\u63a7\u4ef6";

const struct {
    const char* name;
    const wchar_t* caption;
    const wchar_t* text;
} BOXES[] = {
    {"no-key-2", CAPTION, L"\u672a\u68c0\u6d4b\u5230\u7535\u5b50\u94a5\u5319\u76d8_2"},
    {"no-key", CAPTION, L"\u672a\u68c0\u6d4b\u5230\u7535\u5b50\u94a5\u5319\u76d8"},
    {"bad-pin", CAPTION, L"\u8f93\u5165\u94a5\u5319\u76d8\u5bc6\u7801\u9519\u8bef"},
    {"about", L"\u5173\u4e8e Ordelin Control", L"Ordelin Control, Version 1.0"},
};

struct Found {
    std::wstring text;
};

BOOL CALLBACK CollectText(HWND child, LPARAM lp) {
    wchar_t cls[32] = {};
    GetClassNameW(child, cls, 32);
    if (_wcsicmp(cls, L"Static") == 0) {
        wchar_t text[512] = {};
        GetWindowTextW(child, text, 512);
        if (text[0]) reinterpret_cast<Found*>(lp)->text = text;
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const wchar_t* want = nullptr;
        const wchar_t* caption = nullptr;
        for (const auto& b : BOXES)
            if (std::strcmp(b.name, argv[i]) == 0) {
                want = b.text;
                caption = b.caption;
            }
        if (!want) {
            Check(false, std::string("known text ") + argv[i]);
            continue;
        }
        HWND box = nullptr;
        for (int waited = 0; !box && waited < 30000; waited += 50) {
            box = FindWindowW(L"#32770", caption);
            if (!box) Sleep(50);
        }
        if (!Check(box != nullptr, std::string("box shown for ") + argv[i])) continue;
        Sleep(200);  // let the dialog create its controls
        Found found;
        EnumChildWindows(box, CollectText, reinterpret_cast<LPARAM>(&found));
        Check(found.text == want, std::string("box text ") + argv[i]);
        std::printf("shown %s\n", argv[i]);
        std::fflush(stdout);
        int waited = 0;
        for (; IsWindow(box) && waited < 30000; waited += 50) Sleep(50);
        Check(!IsWindow(box), std::string("box dismissed ") + argv[i]);
    }
    return wine_check::Summary();
}
