#include "server/user_name.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace ordelin::server {
namespace {

constexpr std::size_t MAX_NAME_BYTES = 64;
// Longer input is refused before normalising: NFC never shrinks a name by much.
constexpr std::size_t MAX_INPUT_BYTES = 1024;

// Trimmed from the ends, kept inside: U+0020, U+00A0, U+3000 and the other space separators.
bool IsSpace(utf8proc_int32_t point) { return utf8proc_category(point) == UTF8PROC_CATEGORY_ZS; }

// Refused anywhere: they would break a line of the user list or the log.
bool IsControl(utf8proc_int32_t point) {
    const utf8proc_category_t category = utf8proc_category(point);
    return category == UTF8PROC_CATEGORY_CC || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::optional<std::string> NormalUserName(const std::string& name) {
    if (name.empty() || name.size() > MAX_INPUT_BYTES) return std::nullopt;
    // utf8proc refuses malformed UTF-8, overlong forms, surrogates and unassigned planes.
    utf8proc_uint8_t* raw = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                     static_cast<utf8proc_ssize_t>(name.size()), &raw,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(raw, &std::free);
    if (length < 0) return std::nullopt;
    const std::string normal(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length));

    // Code points with their byte offsets, to trim and to look for control characters.
    std::size_t begin = normal.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < normal.size();) {
        utf8proc_int32_t point = 0;
        const utf8proc_ssize_t n =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(normal.data()) + i,
                             static_cast<utf8proc_ssize_t>(normal.size() - i), &point);
        if (n <= 0) return std::nullopt;
        if (IsControl(point)) return std::nullopt;
        if (!IsSpace(point)) {
            if (begin == normal.size()) begin = i;
            end = i + static_cast<std::size_t>(n);
        }
        i += static_cast<std::size_t>(n);
    }
    if (begin >= end || end - begin > MAX_NAME_BYTES) return std::nullopt;
    return normal.substr(begin, end - begin);
}

bool ValidUserName(const std::string& name) {
    const auto normal = NormalUserName(name);
    return normal && *normal == name;
}

}  // namespace ordelin::server
