#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/support/files.h"
#include "tests/support/hex.h"
#include "tests/support/process.h"

namespace {

using namespace ordelin::testsupport;

TEST(Hex, RoundTripsEveryByteValue) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string hex = ToHex(all);
    EXPECT_EQ(hex.substr(0, 8), "00010203");
    EXPECT_EQ(hex.substr(hex.size() - 4), "FEFF");
    EXPECT_EQ(FromHex(hex), all);
    EXPECT_EQ(FromHex("abCD"), "\xAB\xCD");
    EXPECT_EQ(ToHex(BytesFromHex("00ff7f")), "00FF7F");
}

TEST(Hex, RefusesWhatIsNotHex) {
    for (const char* bad : {"0", "0g", "g0", " 1", "1x2y", "0x"})
        EXPECT_THROW(FromHex(bad), std::invalid_argument) << bad;
}

TEST(TempDir, IsRemovedWithItsContents) {
    std::string path;
    {
        TempDir dir("support-test");
        path = dir.Path();
        ASSERT_TRUE(WriteFile(dir.File("a"), std::string("x\0y", 3)));
        EXPECT_EQ(ReadFile(dir.File("a")), std::string("x\0y", 3));
        std::filesystem::create_directory(dir.File("sub"));
        ASSERT_TRUE(WriteFile(dir.File("sub/b"), "b"));
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RunProcess, PassesInputArgumentsAndEnvironment) {
    setenv("SUPPORT_TEST_DROPPED", "1", 1);
    const ProcessResult r = RunProcess(
        {"/bin/sh", "-c",
         "cat; echo \"$1 ${SUPPORT_TEST_SET} ${SUPPORT_TEST_DROPPED:-gone}\" >&2; exit 3", "sh",
         "arg"},
        "in\n", {{"SUPPORT_TEST_SET", "set"}, {"SUPPORT_TEST_DROPPED", std::nullopt}});
    unsetenv("SUPPORT_TEST_DROPPED");
    EXPECT_EQ(r.exitCode, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "in\n");
    EXPECT_EQ(r.err, "arg set gone\n");
}

TEST(RunProcess, ReportsASignalAndAMissingProgram) {
    const ProcessResult killed = RunProcess({"/bin/sh", "-c", "kill -KILL $$"});
    EXPECT_EQ(killed.exitCode, -1);
    EXPECT_EQ(killed.signal, SIGKILL);

    const ProcessResult missing = RunProcess({"/nonexistent/program"});
    EXPECT_NE(missing.exitCode, 0);
}

}  // namespace
