// libFuzzer harness for the script runner: JSON lines in, one reply object
// per line out. Properties: nothing crashes or throws; every output line is
// one JSON object, either a reply or an error naming its line; no more output
// lines than input lines.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/host.h"
#include "fuzz/fuzz_target.h"
#include "scripting/script_runner.h"

namespace {

using namespace ordelin;

// A stand-in for the control that answers with bytes derived from its
// arguments (reversed, so multi-byte text turns into arbitrary bytes), shows a
// box and prints a line, to reach the result and message conversions.
Value Answer(scripting::ScriptRunner& runner, const scripting::Call& call) {
    std::string first;
    if (!call.args.empty())
        if (const auto* s = std::get_if<std::string>(&call.args[0])) first = *s;
    runner.MessageBox().Show(first, "caption", !first.empty());
    runner.Diagnostics() << first << '\n';
    switch (call.method->result) {
        case ResultKind::String:
            return std::string(first.rbegin(), first.rend());
        case ResultKind::Long:
            return static_cast<std::int32_t>(call.args.size());
        case ResultKind::None:
            break;
    }
    return Value{};
}

const scripting::CodePage& Gbk() {
    static const scripting::CodePage CODE_PAGE = [] {
        std::string error;
        auto cp = scripting::CodePage::Open("GBK", &error);
        if (!cp) std::abort();
        return std::move(*cp);
    }();
    return CODE_PAGE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);
    std::istringstream in(script);
    std::ostringstream out;
    scripting::ScriptRunner runner(Gbk());
    cli::RunScript(
        in, out, runner, [&](const scripting::Call& c) { return Answer(runner, c); }, 4096);

    std::size_t inputLines = 0;
    for (char c : script) inputLines += c == '\n';
    if (!script.empty() && script.back() != '\n') ++inputLines;
    std::istringstream replies(out.str());
    std::size_t outputLines = 0;
    for (std::string line; std::getline(replies, line); ++outputLines) {
        const nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
        if (!reply.is_object()) std::abort();
        if (!reply.contains("error") && !reply.contains("result")) std::abort();
    }
    if (outputLines > inputLines) std::abort();
    return 0;
}
