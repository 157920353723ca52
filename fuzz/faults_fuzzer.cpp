// libFuzzer harness for the VZ_FAULTS rule parser. Properties: parsing never
// crashes; a refused rule set says why and leaves no rule behind; a parsed set
// answers any call without crashing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "softtoken/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace ordelin::softtoken;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    FaultSet set;
    std::string error;
    if (!FaultSet::Parse(text, &set, &error)) {
        if (error.empty() || !set.IsEmpty()) std::abort();
        return 0;
    }
    const FaultCall calls[] = {
        {"VZConnectDev", 0, std::nullopt},    {"VZReadFile", 20, FaultStep::Size},
        {"VZReadFile", 20, FaultStep::Read},  {"VZGetSerial", std::nullopt, FaultStep::Size},
        {"VZHasFileExist", 21, std::nullopt}, {"VZDeleteFile", -1, std::nullopt},
    };
    for (int round = 0; round < 3; ++round)
        for (const FaultCall& call : calls) {
            const auto action = set.Match(call);
            if (action && action->kind == FaultAction::Flag && call.entry != "VZHasFileExist")
                std::abort();
        }
    return 0;
}
