// Turning a script's call (words from the command line, or a JSON array) into
// a checked call of the control, and its result back into host text. Argument
// kinds come from the control's method table.
#ifndef ORDELIN_SCRIPTING_CALL_H
#define ORDELIN_SCRIPTING_CALL_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "control/method_table.h"
#include "scripting/codepage.h"

namespace ordelin::scripting {

// A call that matches the table: the method and its arguments, strings already
// in the control's code page.
// The string arguments (PINs among them) are wiped when the call goes.
struct Call {
    Call() = default;
    Call(const MethodInfo* m, std::vector<Value> a) : method(m), args(std::move(a)) {}
    Call(const Call&) = default;
    Call(Call&&) = default;
    Call& operator=(const Call&) = default;
    Call& operator=(Call&&) = default;
    ~Call();

    const MethodInfo* method = nullptr;
    std::vector<Value> args;
};

// Wipes every string of a JSON value (keys excepted), without recursion.
void WipeJsonStrings(nlohmann::json& value) noexcept;

// Either a call or the reason there is none. method is set whenever the name
// was recognised, so an error can still say which call it was about.
struct CallOrError {
    std::optional<Call> call;
    const MethodInfo* method = nullptr;
    std::string error;
};

// The value a script's boolean becomes: -1 for true (as a script engine passes
// it), 0 for false. Accepts true/false, yes/no, on/off (any case) and integers
// (nonzero is true); nullopt for anything else.
std::optional<std::int32_t> ParseBool(const std::string& word);

// Whether an argument is a PIN, whose text no message may show.
bool IsSecretArg(const ArgInfo& arg);

// Exact name first, then without regard to case, as dispatch names match.
const MethodInfo* LookUpMethod(const std::string& name);

// "WebRegisterKey strUserName strKeyPin bJni:bool srtExt", for usage texts.
std::string Signature(const MethodInfo& method);

CallOrError CallFromWords(const std::string& name, const std::vector<std::string>& words,
                          const CodePage& codePage);
CallOrError CallFromJson(const nlohmann::json& line, const CodePage& codePage);

// A result as host text / JSON. False with a reason when a string result is not
// valid text in the code page.
bool ResultToText(const Value& result, const CodePage& codePage, std::string* text,
                  std::string* error);
bool ResultToJson(const Value& result, const CodePage& codePage, nlohmann::json* json,
                  std::string* error);

}  // namespace ordelin::scripting

#endif  // ORDELIN_SCRIPTING_CALL_H
