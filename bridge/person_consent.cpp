/*
 * Decides whether a call needs the person, asks at most once, and writes typed PINs into the call.
 * ShapeOf first finds the PIN positions and the consent bit; SettleWithPerson then makes the
 * refusals that need no dialog, builds one request for PIN and consent together, and turns the
 * answer into an outcome. The call is changed only after the person has answered.
 */
#include "bridge/person_consent.h"

#include <vector>

#include "bridge/conversation.h"
#include "bridge/prompt_text.h"
#include "scripting/call.h"

namespace ordelin::bridge {

namespace {

struct CallShape {
    std::string name;               // as the table spells it
    std::vector<std::size_t> pins;  // indexes into the call array
    std::uint32_t consent = 0;
};

const std::pair<const char*, ConsentAction> CONSENT_OF[] = {
    {"WebRegisterKey", ConsentEnrol},     {"WebChangeUserPin", ConsentChangePin},
    {"WebSaveUserData", ConsentSaveData}, {"WebGet_IDEID", ConsentMachineId},
    {"WebGet_CPUID", ConsentMachineId},
};

// The call's method and where its PINs sit; false for anything the call layer
// will refuse anyway.
bool ShapeOf(const nlohmann::json& call, CallShape* shape) {
    if (!call.is_array() || call.empty() || !call[0].is_string()) return false;
    const std::string& name = call[0].get_ref<const std::string&>();
    if (name == SITE_ANSWER_CALL) {
        shape->name = name;
        // Indexes count from the name at 0, so the PIN of [name, challenge, PIN] is at 2.
        shape->pins = {2};
        return call.size() == 3;
    }
    const MethodInfo* method = scripting::LookUpMethod(name);
    if (method == nullptr || call.size() != method->argCount + 1) return false;
    // The table's spelling, not the caller's, is what CONSENT_OF is compared with below.
    shape->name = method->name;
    for (std::size_t i = 0; i < method->argCount; ++i)
        if (scripting::IsSecretArg(method->args[i])) shape->pins.push_back(i + 1);
    for (const auto& c : CONSENT_OF)
        if (shape->name == c.first) shape->consent = c.second;
    return true;
}

// The outcome keeps the pointer, not the text, so code has to outlive it, as a string literal
// does.
ConsentOutcome Refused(const char* code, std::string message) {
    ConsentOutcome o;
    o.errorCode = code;
    o.message = std::move(message);
    return o;
}

}  // namespace

ConsentOutcome SettleWithPerson(const std::string& origin, const OriginRules& rules,
                                nlohmann::json& call, IPersonPrompt* prompt) {
    CallShape shape;
    if (!ShapeOf(call, &shape)) return {};
    std::size_t nulls = 0;
    for (std::size_t i : shape.pins) {
        if (call[i].is_null()) {
            ++nulls;
        } else if (call[i].is_string() && rules.pin == PinSource::Dialog) {
            return Refused(error_code::PIN_DIALOG_REQUIRED,
                           "this site must let you type the PIN in the login program's own "
                           "dialog: pass no PIN (Ordelin.ASK_PIN)");
        }
    }
    // Catches a call with two PINs of which one is null; with a single PIN, nulls is either 0 or
    // the full count.
    if (nulls != 0 && nulls != shape.pins.size())
        return Refused(error_code::BAD_REQUEST,
                       "pass both PINs or neither (Ordelin.ASK_PIN for both)");
    const bool askPin = nulls != 0;
    const bool askConsent = (rules.confirm & shape.consent) != 0;
    if (!askPin && !askConsent) return {};

    // The call as it will run, for its description: the table's name.
    nlohmann::json described = call;
    described[0] = shape.name;
    PromptRequest request;
    // When a PIN is asked, the kind is not Confirm even if consent is due too: typing the PIN into
    // the described dialog then counts as the consent.
    request.kind = !askPin                  ? PromptKind::Confirm
                   : shape.pins.size() == 2 ? PromptKind::NewPin
                                            : PromptKind::Pin;
    request.origin = origin;
    request.description = DescribeCall(origin, described, askPin);
    // Tested this late so that calls which need nobody still run without a prompt.
    if (prompt == nullptr)
        return Refused(error_code::DIALOG_UNAVAILABLE,
                       "the login program cannot show its dialog on this system");
    PromptAnswer answer = prompt->Ask(request);
    switch (answer.status) {
        case PromptStatus::Answered:
            break;
        case PromptStatus::Cancelled:
            return Refused(error_code::USER_CANCELLED,
                           "you cancelled in the login program's dialog");
        case PromptStatus::Unavailable:
            return Refused(error_code::DIALOG_UNAVAILABLE,
                           "the login program could not show its dialog: " + answer.detail);
    }
    if (askPin) {
        // Relies on the current PIN standing before the new one in the call.
        call[shape.pins[0]] = answer.pin;
        if (shape.pins.size() == 2) call[shape.pins[1]] = answer.newPin;
    }
    return {};
}

}  // namespace ordelin::bridge
