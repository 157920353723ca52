/*
 * Builds the control over the loader and management service it keeps alive, and passes script
 * calls to the method table.
 */
#include "scripting/hosted_control.h"

#include <utility>

#include "control/method_table.h"
#include "machineid/system_platform.h"

namespace ordelin::scripting {

// Platform reads m_loader and m_management, so both must stay declared before m_control, which
// also makes them outlive it.
HostedControl::HostedControl(std::unique_ptr<keydev::IModuleLoader> loader, IMessageBox& box,
                             std::ostream* diagnostics)
    : m_loader(std::move(loader)),
      m_management(machineid::MakeSystemManagementPlatform()),
      m_control(Platform(box, diagnostics)) {}

Value HostedControl::Invoke(const Call& call) {
    return InvokeMethod(m_control, *call.method, call.args);
}

ControlPlatform HostedControl::Platform(IMessageBox& box, std::ostream* diagnostics) {
    ControlPlatform p;
    p.diagnostics = diagnostics;
    p.messageBox = &box;
    p.moduleLoader = m_loader.get();
    p.management = m_management.get();
    return p;
}

}  // namespace ordelin::scripting
