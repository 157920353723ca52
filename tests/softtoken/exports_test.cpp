// The library exports every entry point the control binds, and nothing else.
#include <cstdio>
#include <set>

#include "test_support.h"

namespace softtoken_test {
namespace {

#define VZ_TEST_NAME(name, ret, params) #name,
const std::set<std::string> ENTRY_POINTS = {VZ_ENTRY_POINTS(VZ_TEST_NAME)};
#undef VZ_TEST_NAME

TEST(Exports, EveryEntryPointIsBoundByName) {
    void* module = dlopen("libVZ_HARD_API.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    ASSERT_EQ(ENTRY_POINTS.size(), 18u);
    for (const std::string& name : ENTRY_POINTS)
        EXPECT_NE(dlsym(module, name.c_str()), nullptr) << name;
    dlclose(module);
}

TEST(Exports, NothingElseIsExported) {
    const std::string command =
        std::string(SOFTTOKEN_NM) + " -D --defined-only '" + SOFTTOKEN_LIBRARY + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        // "address type name"
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name) exported.insert(name);
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_EQ(exported, ENTRY_POINTS);
}

}  // namespace
}  // namespace softtoken_test
