// The type library's source must describe the same fifteen methods as the
// method table that IDispatch is driven by: names, DISPIDs, argument names and
// kinds, results, and the help strings.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "control/method_table.h"

namespace {

using ordelin::ArgKind;
using ordelin::MethodTable;
using ordelin::ResultKind;

std::string ReadIdl() {
    // Binary mode keeps the bytes as stored, which matters for the Chinese help strings compared
    // below. If the file can't be opened the result is an empty string, which the first test
    // reports together with the path.
    std::ifstream in(ORDELIN_IDL_PATH, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    // Drop line comments.
    return std::regex_replace(s.str(), std::regex("//[^\n]*"), "");
}

// The body between "<keyword> <name>" and its closing brace.
std::string Body(const std::string& idl, const std::string& keyword, const std::string& name) {
    // The first match in the text wins, and the name may be just a prefix: "dispinterface
    // _DOrdelin" also occurs in "dispinterface _DOrdelinEvents", so the main interface has to come
    // first in the IDL.
    const auto at = idl.find(keyword + " " + name);
    if (at == std::string::npos) return {};
    const auto open = idl.find('{', at);
    // Stops at the first closing brace, so this works only for bodies without nested braces.
    const auto close = idl.find('}', open);
    return idl.substr(open + 1, close - open - 1);
}

// The attribute block right before "<keyword> <name>".
std::string Attributes(const std::string& idl, const std::string& keyword,
                       const std::string& name) {
    const auto at = idl.find(keyword + " " + name);
    // Searches backwards for the nearest '[', so the attribute block must not contain another one.
    // A missing keyword or bracket gives an empty string, on which the searches for expected
    // attributes then fail.
    const auto open = idl.rfind('[', at);
    return at == std::string::npos || open == std::string::npos ? std::string()
                                                                : idl.substr(open, at - open);
}

struct IdlMethod {
    int dispid;
    // Empty when the method has no helpstring.
    std::string help;
    std::string result;
    std::vector<std::pair<std::string, std::string>> args;  // type, name
};

std::map<std::string, IdlMethod> ParseMethods(const std::string& body) {
    std::map<std::string, IdlMethod> out;
    // The groups are DISPID, help, result type, name and argument list: [id(3), helpstring("x")]
    // long Foo(BSTR a); gives 3, x, long, Foo and "BSTR a". A declaration of another shape is
    // skipped silently, and the count check in the test is what notices it.
    const std::regex method(
        R"re(\[\s*id\((-?\d+)\)\s*(?:,\s*helpstring\("([^"]*)"\)\s*)?\]\s*(\w+)\s+(\w+)\s*\(([^)]*)\)\s*;)re");
    // Exactly a type and a name; a pointer or an attribute in front is reported as unreadable.
    const std::regex arg(R"(^\s*(\w+)\s+(\w+)\s*$)");
    for (std::sregex_iterator it(body.begin(), body.end(), method), end; it != end; ++it) {
        IdlMethod m{std::stoi((*it)[1]), (*it)[2], (*it)[3], {}};
        std::stringstream params((*it)[5].str());
        // An empty list yields no pieces and so no arguments, while one holding only blanks would
        // be reported as unreadable.
        for (std::string p; std::getline(params, p, ',');) {
            std::smatch a;
            if (std::regex_match(p, a, arg))
                m.args.push_back({a[1], a[2]});
            else
                ADD_FAILURE() << "unreadable argument '" << p << "'";
        }
        // Keyed by name, so a repeated method replaces the earlier one and lowers the count.
        out[(*it)[4]] = m;
    }
    return out;
}

const char* IdlType(ResultKind k) {
    switch (k) {
        case ResultKind::None:
            return "void";
        case ResultKind::String:
            return "BSTR";
        case ResultKind::Long:
            return "long";
    }
    // Reached only for a value outside the enumerators; "?" can't equal a parsed type, which
    // consists of word characters.
    return "?";
}
const char* IdlType(ArgKind k) { return k == ArgKind::String ? "BSTR" : "VARIANT_BOOL"; }

TEST(TypeLibrarySource, DispatchInterfaceMatchesTheMethodTable) {
    const std::string idl = ReadIdl();
    ASSERT_FALSE(idl.empty()) << ORDELIN_IDL_PATH;
    const auto methods = ParseMethods(Body(idl, "dispinterface", "_DOrdelin"));
    // With equal counts, finding each table name below also shows that the IDL declares no method
    // beyond the table.
    ASSERT_EQ(methods.size(), MethodTable().size());
    for (const auto& info : MethodTable()) {
        SCOPED_TRACE(info.name);
        const auto it = methods.find(info.name);
        ASSERT_NE(it, methods.end()) << "missing from the IDL";
        const IdlMethod& m = it->second;
        EXPECT_EQ(m.dispid, info.dispid);
        EXPECT_EQ(m.result, IdlType(info.result));
        // Stops here on a mismatch, because the loop indexes both argument lists up to this count.
        ASSERT_EQ(m.args.size(), info.argCount);
        for (std::size_t i = 0; i < info.argCount; ++i) {
            EXPECT_EQ(m.args[i].first, IdlType(info.args[i].kind)) << info.args[i].name;
            EXPECT_EQ(m.args[i].second, info.args[i].name);
        }
        const std::string name = info.name;
        // Methods whose name starts with "Web" carry the prefix plus their own name as help, the
        // others none. The comparison is bytewise, so the IDL and this literal must have the same
        // encoding.
        EXPECT_EQ(m.help, name.rfind("Web", 0) == 0 ? "方法" + name : std::string());
    }
}

TEST(TypeLibrarySource, LibraryEventsAndCoclass) {
    const std::string idl = ReadIdl();
    const std::string lib = Attributes(idl, "library", "OrdelinLib");
    // The IDL is read as source text before preprocessing, so the macro name is expected here and
    // not its value.
    EXPECT_NE(lib.find("uuid(ORDELIN_LIBID)"), std::string::npos);
    EXPECT_NE(lib.find("version(1.0)"), std::string::npos);
    EXPECT_NE(lib.find("helpstring(\"Ordelin ActiveX 控件模块\")"), std::string::npos);
    EXPECT_NE(lib.find("helpfile(\"Ordelin.hlp\")"), std::string::npos);

    const std::string disp = Attributes(idl, "dispinterface", "_DOrdelin");
    EXPECT_NE(disp.find("uuid(ORDELIN_DIID_DISPATCH)"), std::string::npos);
    EXPECT_NE(disp.find("helpstring(\"Ordelin Control 的调度接口\")"), std::string::npos);

    const std::string events = Attributes(idl, "dispinterface", "_DOrdelinEvents");
    EXPECT_NE(events.find("uuid(ORDELIN_DIID_EVENTS)"), std::string::npos);
    EXPECT_NE(events.find("helpstring(\"Ordelin Control 的事件接口\")"), std::string::npos);
    // A missing body would give an empty map too; the attribute checks above show that the
    // interface is there.
    EXPECT_TRUE(ParseMethods(Body(idl, "dispinterface", "_DOrdelinEvents")).empty());

    const std::string cls = Attributes(idl, "coclass", "Ordelin");
    EXPECT_NE(cls.find("uuid(ORDELIN_CLSID_CONTROL)"), std::string::npos);
    EXPECT_NE(cls.find("helpstring(\"Ordelin Control\")"), std::string::npos);
    // The search is case-sensitive, so neither "Control" in the help string nor CONTROL in the
    // macro name satisfies it.
    EXPECT_NE(cls.find("control"), std::string::npos);
    EXPECT_EQ(cls.find("noncreatable"), std::string::npos);
    const std::string members = Body(idl, "coclass", "Ordelin");
    // The semicolon right after the name keeps this pattern from matching the events interface,
    // which has to be the default source instead.
    EXPECT_TRUE(
        std::regex_search(members, std::regex(R"(\[default\]\s*dispinterface _DOrdelin;)")));
    EXPECT_TRUE(std::regex_search(
        members, std::regex(R"(\[default,\s*source\]\s*dispinterface _DOrdelinEvents;)")));
}

}  // namespace
