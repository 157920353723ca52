// The control as a scripting host runs it on this machine: the key device
// library found through the loader the host hands over, and this machine's
// management service. ordelin and ordelin-bridge both create theirs this way.
#ifndef ORDELIN_SCRIPTING_HOSTED_CONTROL_H
#define ORDELIN_SCRIPTING_HOSTED_CONTROL_H

#include <memory>
#include <ostream>

#include "control/ordelin_ctrl.h"
#include "keydev/module_loader.h"
#include "machineid/hardware_ids.h"
#include "scripting/call.h"

namespace ordelin::scripting {

class HostedControl {
public:
    // loader: the host's key device loader, owned from here on. box and
    // diagnostics go to the control's platform; a null diagnostics stream means
    // standard output. Both must outlive the control.
    HostedControl(std::unique_ptr<keydev::IModuleLoader> loader, IMessageBox& box,
                  std::ostream* diagnostics);

    Value Invoke(const Call& call);
    // The control's site-bound answer (COrdelinCtrl::SiteAnswer); pin in the
    // control's code page.
    std::string SiteAnswer(const std::string& origin, const std::string& challenge,
                           const std::string& pin) {
        return m_control.SiteAnswer(origin, challenge, pin);
    }

private:
    ControlPlatform Platform(IMessageBox& box, std::ostream* diagnostics);

    std::unique_ptr<keydev::IModuleLoader> m_loader;
    std::unique_ptr<machineid::IManagementPlatform> m_management;
    COrdelinCtrl m_control;
};

}  // namespace ordelin::scripting

#endif  // ORDELIN_SCRIPTING_HOSTED_CONTROL_H
