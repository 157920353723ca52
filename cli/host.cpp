#include "cli/host.h"

#include <sstream>

namespace ordelin::cli {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Host text for control text that should always convert (captions, messages,
// diagnostics); bytes that do not are shown as hex rather than dropped.
std::string ShowText(const CodePage& codePage, const std::string& ansi) {
    std::string utf8, error;
    if (codePage.ToUtf8(ansi, &utf8, &error)) return utf8;
    return "<bytes " + HexBytes(ansi) + " are not " + codePage.Name() + " text>";
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

OrderedJson ErrorObject(std::size_t lineNo, const MethodInfo* method, const std::string& error) {
    OrderedJson o;
    o["line"] = lineNo;
    if (method != nullptr) o["call"] = method->name;
    o["error"] = error;
    return o;
}

void WriteLine(std::ostream& out, const OrderedJson& o) {
    // Replace rather than throw on bytes that are not UTF-8: only error texts
    // quoting a script's own bad input can hold them.
    out << o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) << '\n';
    out.flush();
}

}  // namespace

void StreamMessageBox::Show(const std::string& text, const std::string& caption, bool) {
    m_out << '[' << ShowText(m_codePage, caption) << "] " << ShowText(m_codePage, text) << '\n';
    m_out.flush();
}

int RunOneCall(const std::string& method, const std::vector<std::string>& words,
               const CodePage& codePage, const Invoker& invoke, std::ostream& out,
               std::ostream& err) {
    CallOrError c = CallFromWords(method, words, codePage);
    if (!c.call) {
        err << "ordelin: " << c.error << '\n';
        if (c.method == nullptr) err << "ordelin: 'ordelin --help' lists the methods\n";
        return kExitUsage;
    }
    Value result = invoke(*c.call);
    std::string text, error;
    if (!ResultToText(result, codePage, &text, &error)) {
        err << "ordelin: " << error << '\n';
        return kExitFailed;
    }
    if (c.call->method->result != ResultKind::None) out << text << '\n';
    out.flush();
    return kExitRan;
}

int RunScript(std::istream& in, std::ostream& out, const CodePage& codePage,
              RecordingMessageBox& box, std::ostringstream& diagnostics, const Invoker& invoke) {
    int status = kExitRan;
    std::size_t lineNo = 0;
    for (std::string line; std::getline(in, line);) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;

        nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
        if (parsed.is_discarded()) {
            WriteLine(out, ErrorObject(lineNo, nullptr, "the line is not valid JSON"));
            status = kExitFailed;
            continue;
        }
        CallOrError c = CallFromJson(parsed, codePage);
        if (!c.call) {
            WriteLine(out, ErrorObject(lineNo, c.method, c.error));
            status = kExitFailed;
            continue;
        }

        box.Take();
        diagnostics.str(std::string());
        Value result = invoke(*c.call);
        const std::string printed = diagnostics.str();

        OrderedJson o;
        o["call"] = c.call->method->name;
        nlohmann::json value;
        std::string error;
        if (ResultToJson(result, codePage, &value, &error)) {
            o["result"] = value;
        } else {
            o["result"] = nullptr;
            o["result_hex"] = HexBytes(std::get<std::string>(result));
            o["error"] = error;
            status = kExitFailed;
        }
        OrderedJson messages = OrderedJson::array();
        for (const ShownMessage& m : box.Take())
            messages.push_back({{"caption", ShowText(codePage, m.caption)},
                                {"text", ShowText(codePage, m.text)},
                                {"owner", m.owner}});
        o["messages"] = std::move(messages);
        if (!printed.empty()) {
            OrderedJson lines = OrderedJson::array();
            for (const std::string& l : SplitLines(printed)) lines.push_back(ShowText(codePage, l));
            o["stdout"] = std::move(lines);
        }
        WriteLine(out, o);
    }
    return status;
}

}  // namespace ordelin::cli
