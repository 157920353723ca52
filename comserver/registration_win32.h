// The registration seam over the system registry (HKEY_CLASSES_ROOT) and the
// type library API.
#ifndef ORDELIN_COMSERVER_REGISTRATION_WIN32_H
#define ORDELIN_COMSERVER_REGISTRATION_WIN32_H

#include "control/hosting/registration.h"

namespace ordelin::com {

// Holds no state of its own, so the registration exports can make one on the stack for each call.
class Win32RegistrationHost final : public hosting::IRegistrationHost {
public:
    std::string ModulePath() override;
    std::string LoadResourceString(std::uint32_t id) override;
    // An empty name sets the key's default value.
    bool SetValue(const std::string& key, const std::string& name,
                  const std::string& value) override;
    // A key that does not exist counts as deleted, so unregistering twice is no error.
    bool DeleteTree(const std::string& key) override;
    bool RegisterTypeLib(const hosting::Guid& libId) override;
    bool UnregisterTypeLib(const hosting::Guid& libId, std::uint16_t major, std::uint16_t minor,
                           std::uint32_t lcid) override;
};

}  // namespace ordelin::com

#endif  // ORDELIN_COMSERVER_REGISTRATION_WIN32_H
