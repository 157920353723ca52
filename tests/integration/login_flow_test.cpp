// A page's login flow end to end: the control bound by name to this build's
// software token, each test on a store of its own.
#include <gtest/gtest.h>

#include "support.h"
#include "tests/support/gbk.h"

namespace ordelin::integration {
namespace {

using testsupport::ToGbk;

// n counts copies, not bytes: a two-byte GBK character repeated 128 times gives 256 bytes. Zero or
// a negative n gives the empty string.
std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

using LoginFlowTest = SoftTokenTest;

// The key returned at enrolment is fed to OpenSSL, so the control's answers are held against an
// independent cipher and not against stored samples.
TEST_F(LoginFlowTest, EnrolledKeyAnswersChallengesAsStandardTripleDes) {
    Insert(0, "SN-0001", "1234");
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);

    const std::string key = c.WebRegisterKey("alice", "1234", 0, "");
    ASSERT_EQ(key.size(), 48u);
    EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key;
    EXPECT_EQ(c.WebGetErrorCode(), 0);
    // The page gets 48 hex digits while file 21 holds the 24 raw bytes, hence the conversion
    // before comparing.
    EXPECT_EQ(TokenFile(0, 21), FromHex(key)) << "the page gets the key the token keeps";
    EXPECT_EQ(TokenFile(0, 20), "alice");

    // Lengths around the block size of 8: 4 bytes (the shortest accepted), 8, 9, 4 again as two
    // GBK characters with high bytes, and 257.
    const std::string challenges[] = {"abcd", "12345678", "123456789", ToGbk("中文"),
                                      Repeat("0123456789ABCDEF", 16) + "x"};
    for (const std::string& text : challenges) {
        const std::string answer = c.Web3DesCrypt(text, "1234");
        EXPECT_EQ(answer, OpenSslTripleDesEcb(FromHex(key), text)) << ToHex(text);
        // Padding adds 1 to 8 bytes, so a full block grows by another: 8 bytes give 2 blocks and
        // 32 hex digits, 257 bytes give 33 blocks and 528 digits.
        EXPECT_EQ(answer.size(), 16 * (text.size() / 8 + 1));
        EXPECT_EQ(c.Web3DesCrypt(text, "1234"), answer) << "ECB: the same answer every time";
        EXPECT_EQ(c.WebGetErrorCode(), 0);
    }
    EXPECT_EQ(c.Web3DesCrypt("abc", "1234"), "");
    EXPECT_EQ(c.WebGetErrorCode(), 12) << "fewer than 4 bytes cannot be enciphered";

    // Enrolling again replaces name and key; the bJni and srtExt arguments change nothing.
    const std::string key2 = c.WebRegisterKey("bob", "1234", -1, "ext");
    ASSERT_EQ(key2.size(), 48u);
    EXPECT_NE(key2, key);
    EXPECT_EQ(c.WebGetUserName("1234"), "bob");
    EXPECT_EQ(c.Web3DesCrypt("abcd", "1234"), OpenSslTripleDesEcb(FromHex(key2), "abcd"));
    // Silent mode was set first, so even the refused three-byte challenge above puts up no box.
    EXPECT_TRUE(m_box->shown.empty());
}

TEST_F(LoginFlowTest, PinChangeThenVerify) {
    Insert(0, "SN-0001", "1234");
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    EXPECT_EQ(c.WebVerifyPin("1234"), 0);
    // The wrong old PIN is tried first, so the successful change below also shows that code 14 is
    // cleared to 0.
    EXPECT_EQ(c.WebChangeUserPin("9999", "5678"), 1);
    EXPECT_EQ(c.WebGetErrorCode(), 14) << "a refused old PIN is a failed change, not a wrong PIN";
    EXPECT_EQ(c.WebChangeUserPin("1234", "5678"), 0);
    EXPECT_EQ(c.WebGetErrorCode(), 0);
    EXPECT_EQ(c.WebVerifyPin("5678"), 0);
    // The old PIN must stop working, otherwise the change would only have added a second one.
    EXPECT_EQ(c.WebVerifyPin("1234"), 1);
    EXPECT_EQ(c.WebGetErrorCode(), 3);
    EXPECT_EQ(c.WebChangeUserPin("5678", ""), 0) << "the token judges PINs, the control does not";
    EXPECT_EQ(c.WebVerifyPin(""), 0);
}

// WebShowInternalMsg is not called here: a new control starts in message mode, and the refusal
// goes to a box instead of the error code.
TEST_F(LoginFlowTest, RefusedPinIsShownAfterTheConnectionIsClosed) {
    Insert(0, "SN-0001", "1234");
    COrdelinCtrl& c = Control();
    EXPECT_EQ(c.WebVerifyPin("0000"), 1);
    ASSERT_EQ(m_box->shown.size(), 1u);
    const Shown& box = m_box->shown[0];
    EXPECT_EQ(box.text, gbk::BAD_PIN);
    EXPECT_EQ(box.caption, gbk::CAPTION);
    EXPECT_TRUE(box.owner);
    EXPECT_EQ(c.WebGetErrorCode(), 0) << "message mode leaves the code alone";
    std::vector<TraceLine> trace = ReadTrace(m_trace);
    // traceLinesBefore is the number of library calls traced when the box appeared, so the last
    // call before it has index count - 1. At least two are required before indexing back by two.
    ASSERT_GE(box.traceLinesBefore, 2u);
    EXPECT_EQ(trace[box.traceLinesBefore - 2].entry, "VZVerifyUserPin");
    EXPECT_EQ(trace[box.traceLinesBefore - 1].entry, "VZDisconnectDev");
}

TEST_F(LoginFlowTest, ChineseUserNameOf256BytesAndNoMore) {
    Insert(0, "SN-0001", "1234");
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    const std::string longest = Repeat(ToGbk("中"), 128);
    ASSERT_EQ(longest.size(), 256u);
    const std::string key = c.WebRegisterKey(longest, "1234", 0, "");
    ASSERT_EQ(key.size(), 48u);
    EXPECT_EQ(c.WebGetUserName("1234"), longest);

    // One more GBK character makes 258 bytes, the next length a purely Chinese name can have.
    EXPECT_EQ(c.WebRegisterKey(longest + ToGbk("文"), "1234", 0, ""), "");
    EXPECT_EQ(c.WebGetErrorCode(), 5);
    EXPECT_EQ(TokenFile(0, 20), longest) << "a refused name leaves the enrolment as it was";
    EXPECT_EQ(TokenFile(0, 21), FromHex(key));

    // Both arguments are bad here, so the code tells which check runs first: 3 for the PIN, where
    // 5 would mean the length.
    EXPECT_EQ(c.WebRegisterKey(longest + ToGbk("文"), "0000", 0, ""), "");
    EXPECT_EQ(c.WebGetErrorCode(), 3) << "the PIN is checked before the name's length";
}

TEST_F(LoginFlowTest, UserDataBlockOf1500BytesAndTheEmptyBlock) {
    Insert(0, "SN-0001", "1234");
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    // A wrong PIN plants code 3 on purpose. The data calls below must leave it standing; starting
    // from 0, a method that reset the code would go unnoticed.
    EXPECT_EQ(c.WebVerifyPin("0000"), 1);
    ASSERT_EQ(c.WebGetErrorCode(), 3);

    std::string block;
    // Bytes run from '!' (33) to 'z' (122) and repeat every 90, so the block holds no zero byte
    // and a cut or shifted copy compares unequal.
    for (int i = 0; i < 1500; ++i) block.push_back(static_cast<char>('!' + i % 90));
    EXPECT_EQ(c.WebSaveUserData(block), 0);
    EXPECT_EQ(c.WebGetUserData(), block);
    EXPECT_EQ(TokenFile(0, 23), block) << "stored as plain bytes, no terminator";

    EXPECT_EQ(c.WebSaveUserData(block + "x"), 6);
    EXPECT_EQ(c.WebGetUserData(), block) << "a refused block leaves the old one";

    // Two characters of two bytes each, 375 times, make exactly 1500 bytes: the limit counts
    // bytes, not characters.
    const std::string chinese = Repeat(ToGbk("数据"), 375);
    ASSERT_EQ(chinese.size(), 1500u);
    EXPECT_EQ(c.WebSaveUserData(chinese), 0);
    EXPECT_EQ(c.WebSaveUserData(chinese + ToGbk("多")), 6);
    EXPECT_EQ(c.WebSaveUserData("short"), 0);
    EXPECT_EQ(TokenFile(0, 23), "short") << "a shorter block replaces the whole file";

    EXPECT_EQ(c.WebSaveUserData(""), 0);
    EXPECT_EQ(c.WebGetUserData(), "");
    EXPECT_EQ(TokenFile(0, 23), std::nullopt) << "the empty block leaves no file";
    EXPECT_EQ(c.WebSaveUserData(""), 0) << "and clearing nothing is no failure";

    EXPECT_EQ(c.WebGetErrorCode(), 3) << "the data methods never touch the error code";
    EXPECT_TRUE(m_box->shown.empty());
}

TEST_F(LoginFlowTest, TwoTokensAreOneTooMany) {
    Insert(0, "SN-0001", "1234");
    Insert(1, "SN-0002", "1234");
    COrdelinCtrl& c = Control();
    // The result is the number of tokens found, not a yes or no.
    EXPECT_EQ(c.WebKeyExist(), 2);
    c.WebShowInternalMsg(0);
    EXPECT_EQ(c.WebVerifyPin("1234"), 1);
    EXPECT_EQ(c.WebGetErrorCode(), 4);
    EXPECT_EQ(c.WebRegisterKey("alice", "1234", 0, ""), "");
    EXPECT_EQ(c.WebGetErrorCode(), 4);
    EXPECT_EQ(c.WebGetKeySn(), "");
    EXPECT_EQ(c.WebGetErrorCode(), 4);
    // The data methods report through their own results: 2 for two tokens here, where the other
    // methods set code 4.
    EXPECT_EQ(c.WebSaveUserData("x"), 2);
    EXPECT_EQ(c.WebGetUserData(), "");
    for (const TraceLine& t : ReadTrace(m_trace))
        EXPECT_NE(t.entry, "VZVerifyUserPin") << "no PIN reaches a token when two answer";
    EXPECT_EQ(TokenFile(0, 20), std::nullopt);
}

// The scan counts a token in slot 3, but the methods then connect to slot 0, so a count of one
// does not mean the token can be used.
TEST_F(LoginFlowTest, LoneTokenAtSlot3IsSeenButNotReached) {
    Insert(3, "SN-0003", "1234");
    COrdelinCtrl& c = Control();
    EXPECT_EQ(c.WebKeyExist(), 1);
    EXPECT_EQ(c.WebRegisterKey("alice", "1234", 0, ""), "");
    EXPECT_EQ(c.WebVerifyPin("1234"), 1);
    // Two boxes for three calls: WebKeyExist reports by its result alone.
    ASSERT_EQ(m_box->shown.size(), 2u);
    EXPECT_EQ(m_box->shown[0].text, gbk::NO_KEY) << "connecting slot 0 failed: the plain text";
    EXPECT_EQ(m_box->shown[1].text, gbk::NO_KEY);
    c.WebShowInternalMsg(0);
    EXPECT_EQ(c.WebGetKeySn(), "");
    EXPECT_EQ(c.WebGetErrorCode(), 1);
    EXPECT_EQ(c.WebSaveUserData("x"), 1);
}

TEST_F(LoginFlowTest, NoTokenInMessageAndSilentMode) {
    COrdelinCtrl& c = Control();
    EXPECT_EQ(c.WebKeyExist(), 0);
    EXPECT_EQ(c.WebRegisterKey("alice", "1234", 0, ""), "");
    EXPECT_EQ(c.WebGetKeySn(), "");
    ASSERT_EQ(m_box->shown.size(), 2u);
    // Enrolment has its own text when the scan finds nothing. With a token in slot 3 it passes the
    // scan, fails at the connection and shows NO_KEY instead.
    EXPECT_EQ(m_box->shown[0].text, gbk::NO_KEY_2);
    EXPECT_EQ(m_box->shown[1].text, gbk::NO_KEY);
    EXPECT_EQ(c.WebGetErrorCode(), 0);
    c.WebShowInternalMsg(0);
    EXPECT_EQ(c.Web3DesCrypt("abcd", "1234"), "");
    EXPECT_EQ(c.WebGetErrorCode(), 1);
    EXPECT_EQ(m_box->shown.size(), 2u);
    // The first control still holds code 1 at this point, so the code belongs to each control and
    // is not shared.
    EXPECT_EQ(NewControl()->WebGetErrorCode(), 0) << "a new control starts afresh";
}

TEST_F(LoginFlowTest, SerialNumberIsReturnedUpToItsFirstZeroByte) {
    // Six bytes with a zero in fifth place: the four before it are returned and the 'B' after it
    // is dropped.
    Vzkey({"init", "0", "--serial-hex", "534E2D410042", "--pin", "1"});
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    EXPECT_EQ(c.WebGetKeySn(), "SN-A");
    EXPECT_EQ(c.WebGetErrorCode(), 0);
}

TEST_F(LoginFlowTest, MissingLibraryLeavesEveryTokenMethodOnItsScanFailure) {
    // A usable token is present, so the failures below come from the library not loading and not
    // from an empty slot.
    Insert(0, "SN-0001", "1234");
    RenamingLoader loader("libVZ_NO_SUCH_LIBRARY.so");
    std::unique_ptr<COrdelinCtrl> c = NewControl(&loader);
    EXPECT_TRUE(m_box->shown.empty()) << "the control is created without a word";
    // -1 keeps a failed scan apart from 0, which means that no token was found.
    EXPECT_EQ(c->WebKeyExist(), -1);
    EXPECT_EQ(c->WebSaveUserData("x"), -1);
    EXPECT_EQ(c->WebGetUserData(), "");
    EXPECT_EQ(c->WebVerifyPin("1234"), 1);
    EXPECT_EQ(c->WebGetUserName("1234"), "");
    // Only WebVerifyPin and WebGetUserName show a box, each with its own text; the presence and
    // data methods answer by result alone.
    ASSERT_EQ(m_box->shown.size(), 2u);
    EXPECT_EQ(m_box->shown[0].text, gbk::NO_DRIVER_1);
    EXPECT_EQ(m_box->shown[1].text, gbk::NO_DRIVER);
    c->WebShowInternalMsg(0);
    EXPECT_EQ(c->WebGetKeySn(), "");
    EXPECT_EQ(c->WebGetErrorCode(), 2);
    EXPECT_TRUE(ReadTrace(m_trace).empty());
}

// Only a fault inside the library fails the scan (the fake library's tests
// show that); a library that answers the scan's calls with failures has empty
// slots, and the result of its disconnects is not read.
TEST_F(LoginFlowTest, FailuresTheLibraryAnswersInTheScanAreNoScanFailure) {
    Insert(0, "SN-0001", "1234");
    COrdelinCtrl& c = Control();
    c.WebShowInternalMsg(0);
    // The rule names no slot, so every connection fails and the scan counts 0, not -1.
    SetFaults("VZConnectDev=fail");
    EXPECT_EQ(c.WebKeyExist(), 0);
    EXPECT_EQ(c.WebGetKeySn(), "");
    EXPECT_EQ(c.WebGetErrorCode(), 1);
    EXPECT_EQ(c.WebSaveUserData("x"), 1);
    SetFaults("VZDisconnectDev=fail");
    EXPECT_EQ(c.WebKeyExist(), 1);
    SetFaults("");
    EXPECT_EQ(c.WebGetKeySn(), "SN-0001");
    EXPECT_TRUE(m_box->shown.empty());
}

TEST_F(LoginFlowTest, ReleasingOneControlLeavesAnotherBound) {
    // Hosts may give each control a loader of its own; the process-wide binding
    // must hold as long as any control holds a load of the library, whichever
    // control goes first.
    Insert(0, "SN-0001", "1234");
    // The loaders are declared before the controls, so they are destroyed after the controls that
    // were given their addresses.
    std::unique_ptr<keydev::IModuleLoader> loaderA = keydev::MakeSystemModuleLoader();
    std::unique_ptr<keydev::IModuleLoader> loaderB = keydev::MakeSystemModuleLoader();
    std::unique_ptr<COrdelinCtrl> a = NewControl(loaderA.get());
    std::unique_ptr<COrdelinCtrl> b = NewControl(loaderB.get());
    b.reset();
    EXPECT_EQ(a->WebKeyExist(), 1) << "the newest control went first";
    // With b made again, a is now the older of the two, and releasing it tests the opposite order.
    b = NewControl(loaderB.get());
    a.reset();
    EXPECT_EQ(b->WebKeyExist(), 1) << "the oldest control went first";
}

}  // namespace
}  // namespace ordelin::integration
