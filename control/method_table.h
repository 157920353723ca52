// The control's scriptable surface as data: every host (the COM dispatch
// interface, the command-line host, the tests) reads this one table.
#ifndef ORDELIN_CONTROL_METHOD_TABLE_H
#define ORDELIN_CONTROL_METHOD_TABLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ordelin {

class COrdelinCtrl;

// What a script passes. A boolean travels as a 32-bit integer (0 false,
// nonzero true); strings are 8-bit text in the ANSI code page.
enum class ArgKind { String, Bool };

// What a method hands back.
enum class ResultKind { None, String, Long };

struct ArgInfo {
    const char* name;  // the interface's own argument name
    ArgKind kind;
};

constexpr std::size_t MAX_METHOD_ARGS = 4;

// A scriptable value: no value, 8-bit text, or a 32-bit integer (booleans included).
using Value = std::variant<std::monostate, std::string, std::int32_t>;

// Calls one method on the control with arguments already checked against its row.
using MethodInvoker = Value (*)(COrdelinCtrl& control, const std::vector<Value>& args);

// Everything about one method: every host reads these rows and calls through `invoke`.
struct MethodInfo {
    const char* name;
    std::int32_t dispid;
    ResultKind result;
    std::size_t argCount;
    ArgInfo args[MAX_METHOD_ARGS];
    MethodInvoker invoke;
};

// DISPID of the stock about box.
constexpr std::int32_t DISPID_ABOUTBOX_METHOD = -552;

// The fifteen methods of the dispatch interface, in DISPID order (AboutBox first).
const std::vector<MethodInfo>& MethodTable();

// Lookups; nullptr when nothing matches. Name lookup is exact (case-sensitive);
// hosts that must match names without case use FindMethodNoCase.
const MethodInfo* FindMethod(const std::string& name);
const MethodInfo* FindMethodNoCase(const std::string& name);
const MethodInfo* FindMethod(std::int32_t dispid);

// Calls the method on the control. The caller has checked the argument count and
// kinds against the table: a String argument holds std::string, a Bool one int32_t.
// The same as method.invoke(control, args).
Value InvokeMethod(COrdelinCtrl& control, const MethodInfo& method, const std::vector<Value>& args);

}  // namespace ordelin

#endif  // ORDELIN_CONTROL_METHOD_TABLE_H
