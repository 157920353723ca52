/*
 * Decides from the shapes of the arguments alone whether a browser started the program. The first
 * argument picks the pattern: an extension origin permits one optional window argument after it,
 * while an absolute path needs an extension id after it. The first argument that breaks its
 * pattern is handed back, so that the caller can name it in a message. Nothing here opens a file
 * or keeps state.
 */
#include "bridge/launch_args.h"

#include <cstddef>

namespace ordelin::bridge {
namespace {

constexpr std::size_t CHROMIUM_ID_LENGTH = 32;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) {
    return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// compare clips the range to the length of s, so a string shorter than prefix compares unequal
// instead of throwing.
bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool IsChromiumOrigin(const std::string& a) {
    const std::string scheme = "chrome-extension://";
    if (a.size() != scheme.size() + CHROMIUM_ID_LENGTH + 1 || !StartsWith(a, scheme) ||
        a.back() != '/')
        return false;
    // The length is known by now to be 19 + 32 + 1 = 52, so this checks indices 19 to 50 and
    // leaves out the closing slash.
    for (std::size_t i = scheme.size(); i + 1 < a.size(); ++i)
        if (a[i] < 'a' || a[i] > 'p') return false;
    return true;
}

bool IsParentWindow(const std::string& a) {
    const std::string name = "--parent-window=";
    if (!StartsWith(a, name) || a.size() == name.size()) return false;
    for (std::size_t i = name.size(); i < a.size(); ++i)
        if (!IsAsciiDigit(a[i])) return false;
    return true;
}

// "/...", "C:\..." or "C:/...", "\\server\...".
bool IsAbsolutePath(const std::string& a) {
    if (!a.empty() && a[0] == '/') return true;
    if (a.size() >= 3 && IsAsciiLetter(a[0]) && a[1] == ':' && (a[2] == '\\' || a[2] == '/'))
        return true;
    return StartsWith(a, "\\\\") && a.size() > 2;
}

bool IsGuid(const std::string& a) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    const std::string shape = "{........-....-....-....-............}";
    if (a.size() != shape.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A dot in shape takes one hex digit of either case; braces and hyphens must match
        // exactly.
        const bool ok = shape[i] == '.' ? IsHexDigit(a[i]) : a[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

bool IsIdCharacter(char c) {
    return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '-' || c == '.' || c == '_';
}

// name@domain, the name possibly empty.
bool IsEmailLikeId(const std::string& a) {
    const std::size_t at = a.find('@');
    if (at == std::string::npos || at + 1 == a.size()) return false;
    // Only the first @ is exempt, so "a@b@c" fails at index 3.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (i != at && !IsIdCharacter(a[i])) return false;
    return true;
}

bool IsFirefoxExtensionId(const std::string& a) { return IsGuid(a) || IsEmailLikeId(a); }

}  // namespace

std::optional<std::string> FirstNonBrowserArgument(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string& first = args[0];
    if (IsChromiumOrigin(first)) {
        if (args.size() >= 2 && !IsParentWindow(args[1])) return args[1];
        if (args.size() >= 3) return args[2];
        return std::nullopt;
    }
    // A path on its own falls through and is itself returned, so "/tmp/x" alone counts as a
    // mistyped command.
    if (IsAbsolutePath(first) && args.size() >= 2) {
        if (!IsFirefoxExtensionId(args[1])) return args[1];
        if (args.size() >= 3) return args[2];
        return std::nullopt;
    }
    return first;
}

}  // namespace ordelin::bridge
