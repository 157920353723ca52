// A COM identity as plain data, so that the hosting policy and registration
// values can be built and tested without the platform's headers.
#ifndef ORDELIN_CONTROL_HOSTING_GUID_H
#define ORDELIN_CONTROL_HOSTING_GUID_H

#include <cstdint>
#include <string>

namespace ordelin::hosting {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
};

constexpr bool operator==(const Guid& a, const Guid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}
constexpr bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }

namespace detail {
constexpr std::uint32_t HexDigit(char c) {
    return c >= '0' && c <= '9'   ? static_cast<std::uint32_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<std::uint32_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<std::uint32_t>(c - 'A' + 10)
                                  : throw "not a hexadecimal digit";
}
constexpr std::uint32_t Hex(const char* s, int digits) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) v = (v << 4) | HexDigit(s[i]);
    return v;
}
}  // namespace detail

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (no braces). Used at compile time on
// the fixed identities, where a malformed text fails the build.
constexpr Guid ParseGuid(const char* s) {
    for (int dash : {8, 13, 18, 23})
        if (s[dash] != '-') throw "malformed GUID text";
    if (s[36] != '\0') throw "malformed GUID text";
    Guid g;
    g.data1 = detail::Hex(s, 8);
    g.data2 = static_cast<std::uint16_t>(detail::Hex(s + 9, 4));
    g.data3 = static_cast<std::uint16_t>(detail::Hex(s + 14, 4));
    g.data4[0] = static_cast<std::uint8_t>(detail::Hex(s + 19, 2));
    g.data4[1] = static_cast<std::uint8_t>(detail::Hex(s + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.data4[2 + i] = static_cast<std::uint8_t>(detail::Hex(s + 24 + 2 * i, 2));
    return g;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case: the registry's form.
std::string GuidToRegistryString(const Guid& g);

}  // namespace ordelin::hosting

#endif  // ORDELIN_CONTROL_HOSTING_GUID_H
