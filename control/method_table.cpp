#include "control/method_table.h"

#include <algorithm>
#include <cctype>

#include "control/ordelin_ctrl.h"

namespace ordelin {

namespace {

constexpr ArgKind S = ArgKind::String;
constexpr ArgKind B = ArgKind::Bool;
constexpr ResultKind NONE = ResultKind::None;
constexpr ResultKind STRING = ResultKind::String;
constexpr ResultKind LONG = ResultKind::Long;

using Args = std::vector<Value>;

const std::string& Str(const Args& args, std::size_t i) {
    return std::get<std::string>(args.at(i));
}
std::int32_t Int(const Args& args, std::size_t i) { return std::get<std::int32_t>(args.at(i)); }

// clang-format off
const std::vector<MethodInfo> METHODS = {
    {"AboutBox", DISPID_ABOUTBOX_METHOD, NONE, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { c.AboutBox(); return {}; }},
    {"WebRegisterKey", 1, STRING, 4,
     {{"strUserName", S}, {"strKeyPin", S}, {"bJni", B}, {"srtExt", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value {
         return c.WebRegisterKey(Str(a, 0), Str(a, 1), Int(a, 2), Str(a, 3)); }},
    {"WebVerifyPin", 2, LONG, 1, {{"strKeyPin", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value { return c.WebVerifyPin(Str(a, 0)); }},
    {"Web3DesCrypt", 3, STRING, 2, {{"pCryptData", S}, {"pKeyPin", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value { return c.Web3DesCrypt(Str(a, 0), Str(a, 1)); }},
    {"WebGetUserName", 4, STRING, 1, {{"strKeyPin", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value { return c.WebGetUserName(Str(a, 0)); }},
    {"WebHashData", 5, STRING, 1, {{"pHashData", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value { return c.WebHashData(Str(a, 0)); }},
    {"WebGetKeySn", 6, STRING, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { return c.WebGetKeySn(); }},
    {"WebChangeUserPin", 7, LONG, 2, {{"strOldPin", S}, {"strNewPin", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value { return c.WebChangeUserPin(Str(a, 0), Str(a, 1)); }},
    {"WebSaveUserData", 8, LONG, 1, {{"pData", S}},
     [](COrdelinCtrl& c, const Args& a) -> Value { return c.WebSaveUserData(Str(a, 0)); }},
    {"WebGetUserData", 9, STRING, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { return c.WebGetUserData(); }},
    {"WebKeyExist", 10, LONG, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { return c.WebKeyExist(); }},
    {"WebShowInternalMsg", 11, NONE, 1, {{"ShowMsg", B}},
     [](COrdelinCtrl& c, const Args& a) -> Value { c.WebShowInternalMsg(Int(a, 0)); return {}; }},
    {"WebGetErrorCode", 12, LONG, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { return c.WebGetErrorCode(); }},
    {"WebGet_IDEID", 13, STRING, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { return c.WebGet_IDEID(); }},
    {"WebGet_CPUID", 14, STRING, 0, {},
     [](COrdelinCtrl& c, const Args&) -> Value { return c.WebGet_CPUID(); }},
};
// clang-format on

bool EqualNoCase(const std::string& a, const char* b) {
    std::string bs(b);
    return a.size() == bs.size() && std::equal(a.begin(), a.end(), bs.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

const std::vector<MethodInfo>& MethodTable() { return METHODS; }

const MethodInfo* FindMethod(const std::string& name) {
    for (const auto& m : METHODS)
        if (name == m.name) return &m;
    return nullptr;
}

const MethodInfo* FindMethodNoCase(const std::string& name) {
    for (const auto& m : METHODS)
        if (EqualNoCase(name, m.name)) return &m;
    return nullptr;
}

const MethodInfo* FindMethod(std::int32_t dispid) {
    for (const auto& m : METHODS)
        if (dispid == m.dispid) return &m;
    return nullptr;
}

Value InvokeMethod(COrdelinCtrl& control, const MethodInfo& method,
                   const std::vector<Value>& args) {
    return method.invoke(control, args);
}

}  // namespace ordelin
