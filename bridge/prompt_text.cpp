/*
 * Builds the sentences of the permission and PIN dialogs. DescribeCall looks the method up in a
 * table of phrases, puts the origin in front and ends with what the person must do; a name
 * supplied by the page passes through ShownText first.
 */
#include "bridge/prompt_text.h"

#include <cstring>

namespace ordelin::bridge {

namespace {

// The user names an enrolment writes are short; a longer one is cut so the
// sentence stays readable.
constexpr std::size_t MAX_SHOWN_NAME = 40;

struct Action {
    const char* method;
    const char* what;  // after "ORIGIN wants to "
};

// DescribeCall compares these names exactly, so a method missing here gets the general phrase "use
// your USB key".
const Action ACTIONS[] = {
    {"WebRegisterKey", "set up your USB key for signing in"},
    {"WebVerifyPin", "check the PIN of your USB key"},
    {"WebChangeUserPin", "change the PIN of your USB key"},
    {"Web3DesCrypt", "sign you in with your USB key"},
    {SITE_ANSWER_CALL, "sign you in with your USB key"},
    {"WebGetUserName", "read the user name stored on your USB key"},
    {"WebSaveUserData", "replace the data stored on your USB key"},
    {"WebGet_IDEID", "read the serial number of this computer's disk"},
    {"WebGet_CPUID", "read the identifier of this computer's processor"},
};

// A value that is not a string shows as an empty pair of quotes, since get would throw on it.
std::string Quoted(const nlohmann::json& value) {
    return "\"" + (value.is_string() ? ShownText(value.get<std::string>(), MAX_SHOWN_NAME) : "") +
           "\"";
}

}  // namespace

// Characters are counted by their first byte, so a cut never splits a UTF-8 sequence. Example:
// "héy" with maxChars 2 gives "hé...", while "hé" comes back whole.
std::string ShownText(const std::string& utf8, std::size_t maxChars) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const bool startsChar = (c & 0xC0) != 0x80;
        if (startsChar && chars++ == maxChars) return out + "...";
        // Line breaks become spaces too, so page text cannot start a new line in the dialog.
        out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    return out;
}

std::string DescribeCall(const std::string& origin, const nlohmann::json& call, bool askingPin) {
    // The empty check must come first: call[0] on an empty constant array is undefined.
    const std::string method =
        call.empty() || !call[0].is_string() ? "" : call[0].get<std::string>();
    std::string what = "use your USB key";
    for (const Action& a : ACTIONS)
        if (method == a.method) what = a.what;
    std::string text = origin + " wants to " + what;
    if (method == "WebRegisterKey" && call.size() > 1)
        text += " as " + Quoted(call[1]) + ". This replaces the key stored on it";
    text += ".";
    if (method == "WebChangeUserPin" && askingPin)
        text += " Enter the current PIN, then the new one twice.";
    else
        text += askingPin ? " Enter the PIN to allow it." : " Do you allow it?";
    return text;
}

std::string DescribeNewPinStep(const std::string& origin) {
    return origin + " wants to change the PIN of your USB key. Enter the new PIN twice.";
}

}  // namespace ordelin::bridge
