// The master key file's rules, key wrapping, and the server's own answer computation.
#include "server/secrets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "server/answer.h"
#include "server_test_support.h"

namespace {

using ordelin::SecureBytes;
using ordelin::server::MasterKey;
using ordelin::server::StartupError;

// The temporary stream is closed at the end of its statement, so the text is on file before the
// mode changes. chmod sets the exact mode, whatever the umask left at creation.
void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// A created file must have mode 0600 exactly, and two loads of it must agree on the check value.
TEST(MasterKeyFile, CreateThenLoad) {
    server_test::TempDir dir;
    const std::string path = dir.Path() + "/master.key";
    MasterKey::Create(path);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const MasterKey key = MasterKey::Load(path);
    EXPECT_EQ(key.CheckValue(), MasterKey::Load(path).CheckValue());
    EXPECT_THROW(MasterKey::Create(path), StartupError);  // never replaces a key
}

TEST(MasterKeyFile, RefusesWhatIsNotAnOwnerOnlyKey) {
    server_test::TempDir dir;
    // 64 hex digits, the length a valid key has; the cases below vary either this text or the
    // mode.
    const std::string good(64, 'a');
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
    } const cases[] = {
        {"readable by group", good + "\n", 0640},
        {"readable by others", good, 0604},
        {"writable by group", good, 0620},
        {"too short", std::string(62, 'a'), 0600},
        {"too long", good + "aa", 0600},
        {"not hex", std::string(63, 'a') + "z", 0600},
        {"empty", "", 0600},
    };
    // The first three cases hold a good key, so only their mode can cause the refusal; the others
    // are 0600, so only their text can.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.Path() + "/key";
        WriteFile(path, c.text, c.mode);
        EXPECT_THROW(MasterKey::Load(path), StartupError);
        // The path is reused, so each case starts without a file.
        std::remove(path.c_str());
    }
    EXPECT_THROW(MasterKey::Load(dir.Path() + "/missing"), StartupError);
    EXPECT_THROW(MasterKey::Load(dir.Path()), StartupError);  // a folder
    // A trailing line ending is not counted as part of the key, even as CR LF.
    WriteFile(dir.Path() + "/ok", good + "\r\n", 0600);
    EXPECT_NO_THROW(MasterKey::Load(dir.Path() + "/ok"));
}

// A wrapped token opens only under the same master key and for the same user; otherwise Unwrap
// returns nullopt instead of throwing.
TEST(KeyWrap, BindsKeyAndUser) {
    const MasterKey key = server_test::TestMasterKey(1);
    const SecureBytes token(24, 0x5A);
    const std::string wrapped = key.Wrap(token, "alice");
    EXPECT_NE(wrapped, key.Wrap(token, "alice"));  // a fresh nonce each time
    EXPECT_EQ(key.Unwrap(wrapped, "alice"), token);
    EXPECT_EQ(key.Unwrap(wrapped, "bob"), std::nullopt);
    EXPECT_EQ(server_test::TestMasterKey(2).Unwrap(wrapped, "alice"), std::nullopt);
    std::string tampered = wrapped;
    // The new character differs from the old one whatever the nonce produced: '0' becomes '1', and
    // anything else becomes '0'.
    tampered[30] = tampered[30] == '0' ? '1' : '0';
    EXPECT_EQ(key.Unwrap(tampered, "alice"), std::nullopt);
    // Text cut short and text with non-hex characters must be refused in the same way as a changed
    // digit.
    EXPECT_EQ(key.Unwrap(wrapped.substr(0, 40), "alice"), std::nullopt);
    EXPECT_EQ(key.Unwrap("zz" + wrapped.substr(2), "alice"), std::nullopt);
    // Different master keys must show different check values, so the value can tell them apart.
    EXPECT_NE(key.CheckValue(), server_test::TestMasterKey(2).CheckValue());
}

TEST(Answer, MatchesTheControlsCipherAndComparesHexInAnyCase) {
    // The server's libcrypto computation against the control's own engine, across the
    // padding boundary.
    const auto key = ordelin::server::HexToBytes(server_test::ALICE_KEY);
    for (const std::string& text :
         std::vector<std::string>{"abcd", "1234567", "12345678", "0123456789ABCDEF0123456789ABCDEF",
                                  std::string(100, 'x')}) {
        SCOPED_TRACE(text);
        const std::string expected = ordelin::server::ExpectedAnswer(*key, text);
        EXPECT_EQ(expected, server_test::TokenAnswer(server_test::ALICE_KEY, text));
        // Padding always adds 1 to 8 bytes, and each 8-byte block is 16 hex digits. Thus 7
        // characters give one block and 16 digits, 8 give two blocks and 32 digits, and 100 give
        // 13 blocks and 208 digits.
        EXPECT_EQ(expected.size(), 16 * (text.size() / 8 + 1));
    }
    using ordelin::server::AnswerMatches;
    // Letter case is ignored, but one different digit, a longer answer that begins with the right
    // one, or an empty answer must each fail.
    EXPECT_TRUE(AnswerMatches("0A1B", "0a1b"));
    EXPECT_FALSE(AnswerMatches("0A1B", "0A1C"));
    EXPECT_FALSE(AnswerMatches("0A1B", "0A1B00"));
    EXPECT_FALSE(AnswerMatches("0A1B", ""));
}

}  // namespace
