// The person's part in a call: the PINs a page left to the dialog (null
// arguments), the consent the origin's rules ask for, and the refusal of PINs
// a page sends where only the dialog may take them. Runs before the call
// reaches the control, so nothing the person refused touches the token.
#ifndef ORDELIN_BRIDGE_PERSON_CONSENT_H
#define ORDELIN_BRIDGE_PERSON_CONSENT_H

#include <nlohmann/json.hpp>
#include <string>

#include "bridge/origin_policy.h"
#include "bridge/person_prompt.h"

namespace ordelin::bridge {

struct ConsentOutcome {
    const char* errorCode = nullptr;  // null: the call may run
    std::string message;
};

// call is [NAME, ARG...]: a method of the table or SITE_ANSWER_CALL
// [siteAnswer, CHALLENGE, PIN]. On success the PINs typed in the dialog
// stand in place of the nulls. A call whose name or argument count does not
// fit is left alone: the call layer refuses it. prompt may be null.
ConsentOutcome SettleWithPerson(const std::string& origin, const OriginRules& rules,
                                nlohmann::json& call, IPersonPrompt* prompt);

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_PERSON_CONSENT_H
