// Fault injection for tests: rules from VZ_FAULTS that make chosen calls of
// the library fail, or make VZHasFileExist answer a chosen flag.
//
//   rules  := rule ("," rule)*
//   rule   := ENTRY ["@" ARG] ["#" STEP] ["*" N] "=" ACTION
//   ENTRY  := an entry point name, e.g. VZDeleteFile
//   ARG    := the file id of a file operation, or the slot of VZConnectDev
//   STEP   := "size" | "read"   (first or second call of VZReadFile / VZGetSerial)
//           | "spend" | "sync" | "restore"   (inside a PIN check: the spent
//             try's write, its flush to disk, the restored counter's write)
//   N      := 1, 2, ...: only the N-th matching call of the process
//   ACTION := "fail" | "flag:" V  (flag only for VZHasFileExist)
//
// A rule set with any malformed rule is refused whole: no rule of it applies.
#ifndef ORDELIN_SOFTTOKEN_FAULTS_H
#define ORDELIN_SOFTTOKEN_FAULTS_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ordelin::softtoken {

// Size and Read tell the two calls of a two-step read apart; a rule without
// a step matches both. Spend, Sync and Restore are steps inside a PIN check's
// call, matched only by rules that name them.
enum class FaultStep { Size, Read, Spend, Sync, Restore };

struct FaultCall {
    std::string_view entry;
    std::optional<int32_t> arg;
    std::optional<FaultStep> step;
};

struct FaultAction {
    enum Kind { Fail, Flag } kind = Fail;
    int32_t flag = 0;
};

class FaultSet {
public:
    // Parses a whole rule set; on a malformed rule returns false and says
    // which rule and why in *error.
    static bool Parse(std::string_view text, FaultSet* out, std::string* error);

    bool IsEmpty() const { return m_rules.empty(); }

    // Counts the call against every rule it matches and returns the action
    // of the first rule that fires on it.
    std::optional<FaultAction> Match(const FaultCall& call);

private:
    struct Rule {
        std::string entry;
        std::optional<int32_t> arg;
        std::optional<FaultStep> step;
        uint64_t nth = 0;  // 0: every matching call
        FaultAction action;
        uint64_t seen = 0;
    };
    std::vector<Rule> m_rules;
};

}  // namespace ordelin::softtoken

#endif
