#include "control/method_table.h"

#include <algorithm>
#include <cctype>

#include "control/ordelin_ctrl.h"

namespace ordelin {

namespace {

constexpr ArgKind S = ArgKind::String;
constexpr ArgKind B = ArgKind::Bool;

const std::vector<MethodInfo> kMethods = {
    {"AboutBox", DISPID_ABOUTBOX_METHOD, ResultKind::None, 0, {}},
    {"WebRegisterKey", 1, ResultKind::String, 4,
     {{"strUserName", S}, {"strKeyPin", S}, {"bJni", B}, {"srtExt", S}}},
    {"WebVerifyPin", 2, ResultKind::Long, 1, {{"strKeyPin", S}}},
    {"Web3DesCrypt", 3, ResultKind::String, 2, {{"pCryptData", S}, {"pKeyPin", S}}},
    {"WebGetUserName", 4, ResultKind::String, 1, {{"strKeyPin", S}}},
    {"WebHashData", 5, ResultKind::String, 1, {{"pHashData", S}}},
    {"WebGetKeySn", 6, ResultKind::String, 0, {}},
    {"WebChangeUserPin", 7, ResultKind::Long, 2, {{"strOldPin", S}, {"strNewPin", S}}},
    {"WebSaveUserData", 8, ResultKind::Long, 1, {{"pData", S}}},
    {"WebGetUserData", 9, ResultKind::String, 0, {}},
    {"WebKeyExist", 10, ResultKind::Long, 0, {}},
    {"WebShowInternalMsg", 11, ResultKind::None, 1, {{"ShowMsg", B}}},
    {"WebGetErrorCode", 12, ResultKind::Long, 0, {}},
    {"WebGet_IDEID", 13, ResultKind::String, 0, {}},
    {"WebGet_CPUID", 14, ResultKind::String, 0, {}},
};

bool EqualNoCase(const std::string& a, const char* b) {
    std::string bs(b);
    return a.size() == bs.size() &&
           std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

const std::string& Str(const std::vector<Value>& args, std::size_t i) {
    return std::get<std::string>(args.at(i));
}
std::int32_t Int(const std::vector<Value>& args, std::size_t i) {
    return std::get<std::int32_t>(args.at(i));
}

}  // namespace

const std::vector<MethodInfo>& MethodTable() { return kMethods; }

const MethodInfo* FindMethod(const std::string& name) {
    for (const auto& m : kMethods)
        if (name == m.name) return &m;
    return nullptr;
}

const MethodInfo* FindMethodNoCase(const std::string& name) {
    for (const auto& m : kMethods)
        if (EqualNoCase(name, m.name)) return &m;
    return nullptr;
}

const MethodInfo* FindMethod(std::int32_t dispid) {
    for (const auto& m : kMethods)
        if (dispid == m.dispid) return &m;
    return nullptr;
}

Value InvokeMethod(COrdelinCtrl& c, const MethodInfo& method, const std::vector<Value>& a) {
    switch (method.dispid) {
        case DISPID_ABOUTBOX_METHOD: c.AboutBox(); return {};
        case 1: return c.WebRegisterKey(Str(a, 0), Str(a, 1), Int(a, 2), Str(a, 3));
        case 2: return c.WebVerifyPin(Str(a, 0));
        case 3: return c.Web3DesCrypt(Str(a, 0), Str(a, 1));
        case 4: return c.WebGetUserName(Str(a, 0));
        case 5: return c.WebHashData(Str(a, 0));
        case 6: return c.WebGetKeySn();
        case 7: return c.WebChangeUserPin(Str(a, 0), Str(a, 1));
        case 8: return c.WebSaveUserData(Str(a, 0));
        case 9: return c.WebGetUserData();
        case 10: return c.WebKeyExist();
        case 11: c.WebShowInternalMsg(Int(a, 0)); return {};
        case 12: return c.WebGetErrorCode();
        case 13: return c.WebGet_IDEID();
        case 14: return c.WebGet_CPUID();
    }
    return {};
}

}  // namespace ordelin
