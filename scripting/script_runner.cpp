/*
 * Turns a script call into a reply object. RunLine parses text and goes on to Run, which resolves
 * the call and hands it to Answer; RunCall enters at Run and RunOperation at Answer. Answer
 * empties the runner's message recorder and diagnostics stream, runs the operation and collects
 * what it left in both, so one runner can serve just one call at a time. The public entry points
 * turn an exception into a Refused reply.
 */
#include "scripting/script_runner.h"

#include <istream>

namespace ordelin::scripting {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Host text for control text that should always convert (captions, messages,
// diagnostics); bytes that do not are shown as hex rather than dropped.
std::string ShowText(const CodePage& codePage, const std::string& ansi) {
    std::string utf8, error;
    if (codePage.ToUtf8(ansi, &utf8, &error)) return utf8;
    return "<bytes " + HexBytes(ansi) + " are not " + codePage.Name() + " text>";
}

// A final newline adds no empty line, but an empty line in the middle is kept: a, newline,
// newline, b, newline gives a, an empty string and b.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

Reply Refusal(const MethodInfo* method, const std::string& error) {
    Reply r;
    r.outcome = Outcome::Refused;
    if (method != nullptr) r.object["call"] = method->name;
    r.object["error"] = error;
    return r;
}

// The reply when handling a call failed on its own (out of memory, a throwing
// invoker). Built without allocating much, as memory may be what ran out.
Reply Failed() noexcept {
    Reply r;
    try {
        r.object["error"] = "the call could not be handled (out of memory or an internal error)";
    } catch (...) {
        // Even the short error text could not be stored, so the reply goes out with a null object;
        // its outcome is still the default, Refused.
        r.object = nullptr;
    }
    return r;
}

}  // namespace

bool NestsDeeperThan(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    // With a limit of 1, [[1]] reaches depth 2 and is refused, while ["[["] stays at 1. The
    // escaped flag keeps a quote after a backslash from ending the string early.
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // A stray closing bracket at depth 0 is ignored below, as the unsigned depth would
            // wrap round to a huge value; the parser rejects such text later.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

bool ParseCallText(const std::string& text, nlohmann::json* value, std::string* error) {
    // The parser would take a zero byte as the end of the text and accept what
    // came before it.
    if (text.find('\0') != std::string::npos) {
        *error = "the line holds a zero byte, which JSON text cannot carry";
        return false;
    }
    // This has to come before the parse, or the limit would not keep deep nesting away from the
    // parser.
    if (NestsDeeperThan(text, MAX_CALL_NESTING)) {
        *error = "the line nests arrays or objects deeper than " +
                 std::to_string(MAX_CALL_NESTING) + " levels";
        return false;
    }
    *value = nlohmann::json::parse(text, nullptr, false);
    if (!value->is_discarded()) return true;
    *error = "the line is not valid JSON";
    return false;
}

Reply ScriptRunner::RunLine(const std::string& line, const Invoker& invoke) noexcept {
    try {
        nlohmann::json parsed;
        std::string error;
        if (!ParseCallText(line, &parsed, &error)) return Refusal(nullptr, error);
        Reply reply = Run(parsed, invoke);
        WipeJsonStrings(parsed);  // the arguments, PINs among them
        return reply;
    } catch (...) {
        return Failed();
    }
}

Reply ScriptRunner::RunCall(const nlohmann::json& call, const Invoker& invoke) noexcept {
    try {
        return Run(call, invoke);
    } catch (...) {
        return Failed();
    }
}

Reply ScriptRunner::RunOperation(const std::string& name,
                                 const std::function<Value()>& operation) noexcept {
    try {
        return Answer(name, operation);
    } catch (...) {
        return Failed();
    }
}

Reply ScriptRunner::Run(const nlohmann::json& call, const Invoker& invoke) {
    CallOrError c = CallFromJson(call, m_codePage);
    if (!c.call) return Refusal(c.method, c.error);
    // The lambda holds c by reference, which works because Answer runs it before returning.
    return Answer(c.call->method->name, [&] { return invoke(*c.call); });
}

Reply ScriptRunner::Answer(const std::string& name, const std::function<Value()>& operation) {
    // An operation that threw leaves its boxes and output behind, so both are emptied before the
    // next one runs or they would show up in the wrong reply.
    m_box.Take();
    m_diagnostics.str(std::string());
    const Value result = operation();
    const std::string printed = m_diagnostics.str();
    m_diagnostics.str(std::string());

    Reply r;
    r.outcome = Outcome::Ran;
    OrderedJson& o = r.object;
    o["call"] = name;
    nlohmann::json value;
    std::string error;
    if (ResultToJson(result, m_codePage, &value, &error)) {
        o["result"] = value;
    } else {
        o["result"] = nullptr;
        // Only a string can be taken here; std::get would throw for a result of another kind, and
        // the reply would become Failed's.
        o["result_hex"] = HexBytes(std::get<std::string>(result));
        o["error"] = error;
        r.outcome = Outcome::Unshowable;
    }
    OrderedJson messages = OrderedJson::array();
    for (const ShownMessage& m : m_box.Take())
        messages.push_back({{"caption", ShowText(m_codePage, m.caption)},
                            {"text", ShowText(m_codePage, m.text)},
                            {"owner", m.owner}});
    o["messages"] = std::move(messages);
    // The stdout key is left out when nothing was printed, whereas messages is present even as an
    // empty array.
    if (!printed.empty()) {
        OrderedJson lines = OrderedJson::array();
        for (const std::string& l : SplitLines(printed)) lines.push_back(ShowText(m_codePage, l));
        o["stdout"] = std::move(lines);
    }
    return r;
}

}  // namespace ordelin::scripting
