/*
 * Turns rule text into a list of rules and matches reported calls against that list. Parse cuts
 * the text at commas, takes each rule apart from its right end, checks that its parts fit its
 * entry point, and hands the set over only once the last rule has passed. Match walks the rules in
 * text order and advances a counter in each one it matches, so its answer depends on the calls
 * before it. Nothing here takes a lock, so threads that share a set must take turns.
 */
#include "softtoken/faults.h"

#include <cerrno>
#include <cstdlib>

#include "keydev/vz_hard_api.h"

namespace ordelin::softtoken {
namespace {

// VZ_ENTRY_POINTS applies this macro to each entry point; only the name is kept, as a string with
// a trailing comma, which makes the expansion an array initialiser.
#define VZ_NAME_STRING(name, ret, params) #name,
constexpr const char* ENTRY_NAMES[] = {VZ_ENTRY_POINTS(VZ_NAME_STRING)};
#undef VZ_NAME_STRING

bool IsEntry(std::string_view name) {
    for (const char* entry : ENTRY_NAMES)
        if (name == entry) return true;
    return false;
}

bool TakesArg(std::string_view entry) {
    return entry == "VZConnectDev" || entry == "VZCreateFile" || entry == "VZWriteFile" ||
           entry == "VZReadFile" || entry == "VZDeleteFile" || entry == "VZHasFileExist";
}

bool HasReadSteps(std::string_view entry) {
    return entry == "VZReadFile" || entry == "VZGetSerial";
}

bool ChecksPin(std::string_view entry) {
    return entry == "VZVerifyUserPin" || entry == "VZVerifySOPin" || entry == "VZChangeUserPin" ||
           entry == "VZChangeSOPin";
}

// Parse allows these steps only on entries that check a PIN, and Match hides them from rules
// without a step.
bool IsInnerStep(FaultStep step) {
    return step == FaultStep::Spend || step == FaultStep::Sync || step == FaultStep::Restore;
}

struct StepName {
    const char* name;
    FaultStep step;
};
constexpr StepName STEP_NAMES[] = {{"size", FaultStep::Size},
                                   {"read", FaultStep::Read},
                                   {"spend", FaultStep::Spend},
                                   {"sync", FaultStep::Sync},
                                   {"restore", FaultStep::Restore}};

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A whole decimal integer in [min, max], optionally signed.
bool ParseInt(std::string_view text, long long min, long long max, long long* out) {
    // 20 characters hold any 64-bit value: the smallest, -9223372036854775808, has exactly 20.
    if (text.empty() || text.size() > 20) return false;
    // strtoll needs a terminating zero, which a string_view does not promise.
    const std::string s(text);
    const char first = s[0];
    // strtoll would skip leading white space and take a plus sign, so the first character is
    // checked here.
    if (!(first == '-' || (first >= '0' && first <= '9'))) return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // A lone "-" or trailing text leaves end short of the string's end; errno reports overflow.
    if (errno != 0 || end != s.c_str() + s.size() || v < min || v > max) return false;
    *out = v;
    return true;
}

}  // namespace

bool FaultSet::Parse(std::string_view text, FaultSet* out, std::string* error) {
    FaultSet set;
    size_t start = 0;
    // The bound is inclusive so that empty text, or the empty rest after a final comma, gets one
    // pass and is skipped. After the last item start is size + 1, which ends the loop. Empty text
    // thus yields an empty set and true.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view item = Trim(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) continue;  // "a=fail," has no third rule

        auto bad = [&](const char* why) {
            *error = "bad rule '" + std::string(item) + "': " + why;
            return false;
        };
        // Only the whole item is trimmed: a space before '=' stays in the entry name, which is
        // then unknown.
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) return bad("missing '=ACTION'");
        std::string_view lhs = item.substr(0, eq);
        const std::string_view action = item.substr(eq + 1);

        Rule rule;
        // Suffixes come in the order @ARG, #STEP, *N; peel them off from the right.
        auto peel = [&](char mark) -> std::optional<std::string_view> {
            // "VZReadFile@3#read*2" gives up "2", then "read", then "3", and leaves "VZReadFile".
            const size_t at = lhs.rfind(mark);
            if (at == std::string_view::npos) return std::nullopt;
            std::string_view value = lhs.substr(at + 1);
            lhs = lhs.substr(0, at);
            return value;
        };
        long long value = 0;
        if (auto n = peel('*')) {
            if (!ParseInt(*n, 1, INT64_MAX, &value)) return bad("*N needs a count of 1 or more");
            rule.nth = static_cast<uint64_t>(value);
        }
        if (auto step = peel('#')) {
            for (const StepName& known : STEP_NAMES)
                if (*step == known.name) rule.step = known.step;
            if (!rule.step) return bad("#STEP is 'size', 'read', 'spend', 'sync' or 'restore'");
        }
        if (auto arg = peel('@')) {
            if (!ParseInt(*arg, INT32_MIN, INT32_MAX, &value))
                return bad("@ARG needs a 32-bit integer");
            rule.arg = static_cast<int32_t>(value);
        }
        // This catches repeats such as "@3@4", where "@3" is left over. Suffixes in the wrong
        // order fail earlier: "*2@3" gives "2@3" as the count.
        if (lhs.find_first_of("@#*") != std::string_view::npos)
            return bad("suffixes go in the order @ARG #STEP *N, each at most once");
        rule.entry = std::string(lhs);
        if (!IsEntry(rule.entry)) return bad("unknown entry point");
        if (rule.arg && !TakesArg(rule.entry))
            return bad("@ARG only for VZConnectDev and the file operations");
        if (rule.step && !IsInnerStep(*rule.step) && !HasReadSteps(rule.entry))
            return bad("#size and #read only for VZReadFile and VZGetSerial");
        if (rule.step && IsInnerStep(*rule.step) && !ChecksPin(rule.entry))
            return bad("#spend, #sync and #restore only for the PIN checks and changes");

        if (action == "fail") {
            rule.action.kind = FaultAction::Fail;
        } else if (action.substr(0, 5) == "flag:") {
            if (rule.entry != "VZHasFileExist") return bad("flag:V only for VZHasFileExist");
            if (!ParseInt(action.substr(5), INT32_MIN, INT32_MAX, &value))
                return bad("flag:V needs a 32-bit integer");
            rule.action.kind = FaultAction::Flag;
            rule.action.flag = static_cast<int32_t>(value);
        } else {
            return bad("ACTION is 'fail' or 'flag:V'");
        }
        set.m_rules.push_back(std::move(rule));
    }
    *out = std::move(set);
    return true;
}

std::optional<FaultAction> FaultSet::Match(const FaultCall& call) {
    std::optional<FaultAction> fired;
    for (Rule& rule : m_rules) {
        if (rule.entry != call.entry) continue;
        if (rule.arg && rule.arg != call.arg) continue;
        // Equal steps match, including none on both sides. Otherwise a rule that names a step is
        // skipped, and a rule without one still matches Size and Read but not the inner steps.
        if (rule.step != call.step && (rule.step || (call.step && IsInnerStep(*call.step))))
            continue;
        // Counting goes on after a rule has fired. With "VZReadFile*2=fail,VZReadFile*3=fail" the
        // second and third calls both fail; stopping at the first hit would leave the later rule
        // one call behind.
        ++rule.seen;
        if (!fired && (rule.nth == 0 || rule.seen == rule.nth)) fired = rule.action;
    }
    return fired;
}

}  // namespace ordelin::softtoken
