/*
 * Checks a script's call against the control's method table and turns the control's result back
 * into host text. Words and JSON take the same path: look up the method, compare the argument
 * count, then convert argument by argument, stopping at the first one refused. Strings go through
 * the CodePage in both directions, and booleans become -1 or 0. The outcome is a CallOrError
 * holding either the finished Call or a message.
 */
#include "scripting/call.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "crypto/secure_bytes.h"

namespace ordelin::scripting {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII text can be when char is signed.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// i counts from 0 and must be below m.argCount; the message counts from 1, so i = 0 reads
// "argument 1 of ...".
std::string ArgLabel(const MethodInfo& m, std::size_t i) {
    return "argument " + std::to_string(i + 1) + " of " + m.name + " (" + m.args[i].name + ")";
}

std::string CountError(const MethodInfo& m, std::size_t given) {
    std::string want = std::to_string(m.argCount) + (m.argCount == 1 ? " argument" : " arguments");
    return std::string(m.name) + " takes " + want + ", " + std::to_string(given) +
           " given: " + Signature(m);
}

// m is null only when the name was not recognised. call stays empty, which is how a caller tells
// failure from success.
CallOrError Failure(const MethodInfo* m, std::string error) {
    CallOrError r;
    r.method = m;
    r.error = std::move(error);
    return r;
}

// A string argument in host text, converted to the control's code page. The
// reason for refusing a PIN says what is wrong but never which character or
// where: that would give away part of the PIN.
bool StringArg(const MethodInfo& m, std::size_t i, const std::string& utf8,
               const CodePage& codePage, Value* out, std::string* error) {
    if (utf8.find('\0') != std::string::npos) {
        *error = ArgLabel(m, i) + " holds a zero character, which 8-bit text cannot carry";
        return false;
    }
    std::string ansi, why;
    if (!codePage.ToAnsi(utf8, &ansi, &why)) {
        // The converter may have written the text up to the bad character before it stopped, so
        // that part is wiped too.
        Wipe(ansi);
        if (IsSecretArg(m.args[i]))
            *error = ArgLabel(m, i) + " holds a character that code page " + codePage.Name() +
                     " cannot carry (a PIN is not shown)";
        else
            *error = ArgLabel(m, i) + ": " + why;
        return false;
    }
    *out = std::move(ansi);
    return true;
}

// "a number", "an array", ...: what a JSON value is, without its content.
std::string JsonKind(const nlohmann::json& v) {
    // Handled first because "null" takes no article.
    if (v.is_null()) return "null";
    const std::string name = v.type_name();
    return (name[0] == 'a' || name[0] == 'o' ? "an " : "a ") + name;
}

// What a refused boolean was: a scalar itself (a string shortened), anything
// else only by its kind, so a huge or deeply nested value is never written out.
std::string DescribeValue(const nlohmann::json& v) {
    constexpr std::size_t SHOWN = 40;
    if (v.is_string()) {
        const std::string& s = v.get_ref<const std::string&>();
        // A string of 40 bytes is still quoted; one of 41, or one with a zero character, is
        // described by its size.
        if (s.size() <= SHOWN && s.find('\0') == std::string::npos) return "'" + s + "'";
        return "a string of " + std::to_string(s.size()) + " bytes";
    }
    if (v.is_number() || v.is_boolean()) return v.dump();
    return JsonKind(v);
}

const char BOOL_WORDS[] = "true/false, yes/no, on/off or an integer";

}  // namespace

Call::~Call() {
    // Destroying a std::string frees its memory without clearing it, so the bytes have to be
    // overwritten first.
    for (Value& v : args)
        if (auto* s = std::get_if<std::string>(&v)) Wipe(*s);
}

void WipeJsonStrings(nlohmann::json& value) noexcept {
    // An explicit list replaces recursion, so deep nesting cannot exhaust the stack. The stored
    // pointers stay valid because only string contents change, never the containers.
    std::vector<nlohmann::json*> pending{&value};
    try {
        while (!pending.empty()) {
            nlohmann::json* v = pending.back();
            pending.pop_back();
            if (v->is_string())
                Wipe(v->get_ref<std::string&>());
            else if (v->is_structured())
                for (nlohmann::json& item : *v) pending.push_back(&item);
        }
    } catch (...) {
        // Out of memory for the list of values still to visit: what was not
        // reached is left as it is.
    }
}

// Matches "pin" anywhere in the name, so strKeyPin counts as secret. An unrelated name containing
// those letters would too, which merely makes its messages less detailed.
bool IsSecretArg(const ArgInfo& arg) { return Lower(arg.name).find("pin") != std::string::npos; }

std::optional<std::int32_t> ParseBool(const std::string& word) {
    // strtoll stops at a zero character, so without this test "1" followed by a zero and more text
    // would pass as 1.
    if (word.find('\0') != std::string::npos) return std::nullopt;
    const std::string w = Lower(word);
    if (w == "true" || w == "yes" || w == "on") return -1;
    if (w == "false" || w == "no" || w == "off") return 0;
    if (w.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    // Base 0 reads C prefixes: "0x10" is 16 and "010" is 8, while "08" stops at the 8 and is
    // refused.
    long long n = std::strtoll(w.c_str(), &end, 0);
    // Refuses, in order: a number out of range, no digits at all, trailing text, and leading white
    // space, which strtoll would skip.
    if (errno != 0 || end == w.c_str() || *end != '\0' ||
        std::isspace(static_cast<unsigned char>(w[0])))
        return std::nullopt;
    return n != 0 ? -1 : 0;
}

const MethodInfo* LookUpMethod(const std::string& name) {
    if (const MethodInfo* m = FindMethod(name)) return m;
    return FindMethodNoCase(name);
}

std::string Signature(const MethodInfo& m) {
    std::string s = m.name;
    for (std::size_t i = 0; i < m.argCount; ++i) {
        s += ' ';
        s += m.args[i].name;
        if (m.args[i].kind == ArgKind::Bool) s += ":bool";
    }
    return s;
}

CallOrError CallFromWords(const std::string& name, const std::vector<std::string>& words,
                          const CodePage& codePage) {
    const MethodInfo* m = LookUpMethod(name);
    if (m == nullptr) return Failure(nullptr, "unknown method '" + name + "'");
    // Past this check words[i] and args[i] pair up for every i in the loop.
    if (words.size() != m->argCount) return Failure(m, CountError(*m, words.size()));
    Call call{m, {}};
    call.args.reserve(m->argCount);  // no reallocation leaves copies of a PIN behind
    for (std::size_t i = 0; i < words.size(); ++i) {
        Value v;
        std::string error;
        if (m->args[i].kind == ArgKind::Bool) {
            auto b = ParseBool(words[i]);
            if (!b)
                return Failure(m, ArgLabel(*m, i) + " must be a boolean (" + BOOL_WORDS +
                                      "), not '" + words[i] + "'");
            v = *b;
        } else if (!StringArg(*m, i, words[i], codePage, &v, &error)) {
            return Failure(m, error);
        }
        call.args.push_back(std::move(v));
    }
    CallOrError r;
    r.method = m;
    r.call = std::move(call);
    return r;
}

CallOrError CallFromJson(const nlohmann::json& line, const CodePage& codePage) {
    // The order matters: line[0] may be read only once line is known to be a non-empty array.
    if (!line.is_array() || line.empty() || !line[0].is_string())
        return Failure(nullptr, "a line must be a JSON array that starts with a method name");
    const std::string name = line[0].get<std::string>();
    const MethodInfo* m = LookUpMethod(name);
    if (m == nullptr) return Failure(nullptr, "unknown method '" + name + "'");
    const std::size_t given = line.size() - 1;
    if (given != m->argCount) return Failure(m, CountError(*m, given));
    Call call{m, {}};
    call.args.reserve(m->argCount);  // no reallocation leaves copies of a PIN behind
    for (std::size_t i = 0; i < given; ++i) {
        // Element 0 is the method name, so argument i sits at i + 1.
        const nlohmann::json& a = line[i + 1];
        Value v;
        std::string error;
        if (m->args[i].kind == ArgKind::Bool) {
            // Stays empty for null, arrays, objects and non-integer numbers, so 1.0 is refused
            // although 1 is accepted.
            std::optional<std::int32_t> b;
            if (a.is_boolean())
                b = a.get<bool>() ? -1 : 0;
            else if (a.is_number_integer())
                b = a.get<long long>() != 0 ? -1 : 0;
            else if (a.is_string())
                b = ParseBool(a.get<std::string>());
            if (!b)
                return Failure(m, ArgLabel(*m, i) + " must be a boolean (" + BOOL_WORDS +
                                      "), not " + DescribeValue(a));
            v = *b;
        } else {
            if (!a.is_string())
                // The value itself is not echoed: it may be a PIN.
                return Failure(m, ArgLabel(*m, i) + " must be a string, not " + JsonKind(a));
            // get_ref passes the JSON's own string, so no extra copy of a possible PIN is made.
            if (!StringArg(*m, i, a.get_ref<const std::string&>(), codePage, &v, &error))
                return Failure(m, error);
        }
        call.args.push_back(std::move(v));
    }
    CallOrError r;
    r.method = m;
    r.call = std::move(call);
    return r;
}

bool ResultToText(const Value& result, const CodePage& codePage, std::string* text,
                  std::string* error) {
    if (const auto* s = std::get_if<std::string>(&result)) {
        // error must not be null: on failure the converter's reason is read back and extended.
        if (codePage.ToUtf8(*s, text, error)) return true;
        *error = "the result cannot be shown: " + *error + "; its bytes in hex: " + HexBytes(*s);
        return false;
    }
    if (const auto* n = std::get_if<std::int32_t>(&result)) {
        *text = std::to_string(*n);
        return true;
    }
    // A result that is neither string nor integer is shown as empty text; ResultToJson gives null
    // for it.
    text->clear();
    return true;
}

bool ResultToJson(const Value& result, const CodePage& codePage, nlohmann::json* json,
                  std::string* error) {
    if (const auto* s = std::get_if<std::string>(&result)) {
        // Converted into a local first, so *json is unchanged when the conversion fails.
        std::string utf8;
        if (!codePage.ToUtf8(*s, &utf8, error)) {
            *error = "the result cannot be shown: " + *error;
            return false;
        }
        *json = utf8;
        return true;
    }
    if (const auto* n = std::get_if<std::int32_t>(&result)) {
        *json = *n;
        return true;
    }
    *json = nullptr;
    return true;
}

}  // namespace ordelin::scripting
