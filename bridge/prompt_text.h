// What the program's dialog tells the person: plain sentences naming the
// origin and what is about to happen, the same on every platform.
#ifndef ORDELIN_BRIDGE_PROMPT_TEXT_H
#define ORDELIN_BRIDGE_PROMPT_TEXT_H

#include <nlohmann/json.hpp>
#include <string>

namespace ordelin::bridge {

// The method name of a site-bound answer, as its reply names it.
constexpr const char* SITE_ANSWER_CALL = "siteAnswer";

// The dialog's text for a call ([NAME, ARG...], NAME as the method table
// spells it, or SITE_ANSWER_CALL) by origin. askingPin: the dialog asks for a
// PIN (and typing it allows the call); otherwise it asks yes or no.
std::string DescribeCall(const std::string& origin, const nlohmann::json& call, bool askingPin);

// The second step of a PIN change where the dialog asks for the PINs one
// screen at a time (the current one, then the new one twice).
std::string DescribeNewPinStep(const std::string& origin);

// Page text shown in the dialog (a user name): control characters become
// spaces and it is cut at maxChars characters, with "..." after a cut.
std::string ShownText(const std::string& utf8, std::size_t maxChars);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_PROMPT_TEXT_H
