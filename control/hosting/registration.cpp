#include "control/hosting/registration.h"

#include "control/hosting/module_ids.h"
#include "res/resource.h"

namespace ordelin::hosting {

const char CONTROL_PROG_ID[] = "ORDELIN.OrdelinCtrl.1";
const char PROP_PAGE_PROG_ID[] = "ORDELIN.OrdelinPropPage.1";

const ControlClassRegistration& ControlRegistration() {
    static const ControlClassRegistration REGISTRATION{
        CONTROL_CLSID, CONTROL_PROG_ID,         IDS_CONTROL_TYPE_NAME,
        IDB_TOOLBOX,   REG_APARTMENT_THREADING, CONTROL_MISC_STATUS,
        LIB_ID,        TYPE_LIB_MAJOR,          TYPE_LIB_MINOR};
    return REGISTRATION;
}

const PageClassRegistration& PageRegistration() {
    static const PageClassRegistration REGISTRATION{PROP_PAGE_CLSID, IDS_PAGE_TYPE_NAME, 0};
    return REGISTRATION;
}

namespace {

std::string ClassKey(const Guid& clsid) { return "CLSID\\" + GuidToRegistryString(clsid); }

void AddServerValues(std::vector<RegistryValue>& v, const std::string& key,
                     const std::string& modulePath, std::uint32_t regFlags) {
    v.push_back({key + "\\InprocServer32", "", modulePath});
    if (regFlags & REG_APARTMENT_THREADING)
        v.push_back({key + "\\InprocServer32", "ThreadingModel", "Apartment"});
    if (regFlags & REG_INSERTABLE) v.push_back({key + "\\Insertable", "", ""});
}

bool WriteAll(IRegistrationHost& host, const std::vector<RegistryValue>& values) {
    for (const auto& v : values)
        if (!host.SetValue(v.key, v.name, v.value)) return false;
    return true;
}

}  // namespace

std::vector<RegistryValue> ControlClassValues(const ControlClassRegistration& reg,
                                              const std::string& modulePath,
                                              const std::string& typeName) {
    const std::string key = ClassKey(reg.clsid);
    const std::string clsid = GuidToRegistryString(reg.clsid);
    std::vector<RegistryValue> v;
    v.push_back({key, "", typeName});
    AddServerValues(v, key, modulePath, reg.regFlags);
    v.push_back({key + "\\ProgID", "", reg.progId});
    v.push_back({key + "\\Control", "", ""});
    v.push_back(
        {key + "\\ToolboxBitmap32", "", modulePath + ", " + std::to_string(reg.toolboxBitmapId)});
    v.push_back({key + "\\MiscStatus", "", "0"});
    v.push_back({key + "\\MiscStatus\\1", "", std::to_string(reg.miscStatus)});
    v.push_back({key + "\\TypeLib", "", GuidToRegistryString(reg.libId)});
    v.push_back(
        {key + "\\Version", "", std::to_string(reg.verMajor) + "." + std::to_string(reg.verMinor)});
    if (!reg.progId.empty()) {
        v.push_back({reg.progId, "", typeName});
        v.push_back({reg.progId + "\\CLSID", "", clsid});
    }
    return v;
}

std::vector<RegistryValue> PageClassValues(const PageClassRegistration& reg,
                                           const std::string& modulePath,
                                           const std::string& typeName) {
    const std::string key = ClassKey(reg.clsid);
    std::vector<RegistryValue> v;
    v.push_back({key, "", typeName});
    AddServerValues(v, key, modulePath, reg.regFlags);
    return v;
}

bool RegisterControlClass(IRegistrationHost& host, const ControlClassRegistration& reg) {
    const std::string typeName = host.LoadResourceString(reg.typeNameStringId);
    if (typeName.empty()) return false;
    return WriteAll(host, ControlClassValues(reg, host.ModulePath(), typeName));
}

bool RegisterPropertyPageClass(IRegistrationHost& host, const PageClassRegistration& reg) {
    const std::string typeName = host.LoadResourceString(reg.typeNameStringId);
    if (typeName.empty()) return false;
    return WriteAll(host, PageClassValues(reg, host.ModulePath(), typeName));
}

bool UnregisterClass(IRegistrationHost& host, const Guid& clsid, const std::string& progId) {
    bool ok = host.DeleteTree(ClassKey(clsid));
    if (!progId.empty()) ok = host.DeleteTree(progId) && ok;
    return ok;
}

bool UpdateRegistry(Factory factory, IRegistrationHost& host, bool registering) {
    switch (factory) {
        case Factory::Control:
            return registering ? RegisterControlClass(host, ControlRegistration())
                               : UnregisterClass(host, CONTROL_CLSID, CONTROL_PROG_ID);
        case Factory::PropertyPage:
            return registering ? RegisterPropertyPageClass(host, PageRegistration())
                               : UnregisterClass(host, PROP_PAGE_CLSID, "");
    }
    return false;
}

bool UpdateRegistryAll(IRegistrationHost& host, bool registering) {
    for (Factory f : {Factory::Control, Factory::PropertyPage})
        if (!UpdateRegistry(f, host, registering)) return false;
    return true;
}

HResult RegisterServer(IRegistrationHost& host) {
    if (!host.RegisterTypeLib(LIB_ID)) return HR_SELFREG_E_TYPELIB;
    if (!UpdateRegistryAll(host, true)) return HR_SELFREG_E_CLASS;
    return HR_S_OK;
}

HResult UnregisterServer(IRegistrationHost& host) {
    if (!host.UnregisterTypeLib(LIB_ID, TYPE_LIB_MAJOR, TYPE_LIB_MINOR, 0))
        return HR_SELFREG_E_TYPELIB;
    if (!UpdateRegistryAll(host, false)) return HR_SELFREG_E_CLASS;
    return HR_S_OK;
}

}  // namespace ordelin::hosting
