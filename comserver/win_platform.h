// The Windows side of the control's platform: the message box, the process
// call-security step, the about box and drawing on a device context.
#ifndef ORDELIN_COMSERVER_WIN_PLATFORM_H
#define ORDELIN_COMSERVER_WIN_PLATFORM_H

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "control/hosting/drawing.h"
#include "control/ordelin_ctrl.h"

namespace ordelin::com {

// MessageBoxA with OK and the information icon, modal to the control's window
// when the control asks for an owner and has a window, to none otherwise.
class WinMessageBox final : public IMessageBox {
public:
    explicit WinMessageBox(std::function<HWND()> controlWindow)
        : m_controlWindow(std::move(controlWindow)) {}
    void Show(const std::string& text, const std::string& caption, bool ownedByControl) override;

private:
    std::function<HWND()> m_controlWindow;
};

// CoInitializeSecurity with the control's fixed arguments; its result.
std::int32_t InitializeCallSecurity();

// The about box (dialog 1), modal; returns when it is closed.
void ShowAboutBox(HWND owner);

// The drawing steps' device-context operations over GDI.
class GdiDrawContext final : public hosting::IDrawContext {
public:
    explicit GdiDrawContext(HDC dc) : m_dc(dc) {}
    void FillWithWhiteBrush(const hosting::Rect& r) override;
    void Ellipse(const hosting::Rect& r) override;

private:
    HDC m_dc;
};

// OnDraw on a device context, which may be null (nothing is drawn).
void DrawControl(HDC dc, const RECT& bounds);

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_WIN_PLATFORM_H
