/*
 * Connects the control to Windows for message boxes, the About dialog, COM call security and GDI
 * drawing. Drawing goes through an adapter, so the hosting code decides what to draw without
 * calling GDI itself.
 */
#include "comserver/win_platform.h"

#include <objbase.h>

#include "comserver/module.h"
#include "res/resource.h"

namespace ordelin::com {

void WinMessageBox::Show(const std::string& text, const std::string& caption, bool ownedByControl) {
    // The box has no owner unless one is asked for and a window source is set.
    HWND owner = ownedByControl && m_controlWindow ? m_controlWindow() : nullptr;
    MessageBoxA(owner, text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION);
}

std::int32_t InitializeCallSecurity() {
    // This setting applies to the whole process and can be made only once; the HRESULT is returned
    // for the caller to judge.
    return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
}

namespace {

INT_PTR CALLBACK AboutProc(HWND dlg, UINT msg, WPARAM wp, LPARAM) {
    switch (msg) {
        case WM_INITDIALOG:
            return TRUE;
        case WM_COMMAND:
            // IDCANCEL also arrives for the Esc key. A modal dialog must be closed with EndDialog,
            // which lets DialogBoxParamW return.
            if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
                EndDialog(dlg, LOWORD(wp));
                return TRUE;
            }
            break;
    }
    return FALSE;
}

}  // namespace

void ShowAboutBox(HWND owner) {
    DialogBoxParamW(theApp.Instance(), MAKEINTRESOURCEW(IDD_ABOUT), owner, AboutProc, 0);
}

void GdiDrawContext::FillWithWhiteBrush(const hosting::Rect& r) {
    const RECT rc{r.left, r.top, r.right, r.bottom};
    // FillRect leaves out the right and bottom edges. A stock brush need not be deleted.
    FillRect(m_dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
}

// The leading :: is needed because this method's name hides the GDI function.
void GdiDrawContext::Ellipse(const hosting::Rect& r) {
    ::Ellipse(m_dc, r.left, r.top, r.right, r.bottom);
}

void DrawControl(HDC dc, const RECT& bounds) {
    const hosting::Rect b{bounds.left, bounds.top, bounds.right, bounds.bottom};
    // Without a device context, OnDraw is still called, with a null drawing context.
    if (!dc) {
        hosting::OnDraw(nullptr, b, b);
        return;
    }
    GdiDrawContext gdi(dc);
    hosting::OnDraw(&gdi, b, b);
}

}  // namespace ordelin::com
