/*
 * Checks how a control call reported its failure, and builds the token contents the suites start
 * from. ExpectReported compares the shown boxes, the stored error code and the fake library's log;
 * boxes and disconnects are entries of that one log, so their positions tell which came first. It
 * expects exactly one failing call on the Rig before it.
 */
#include "tests/control/control_fixture.h"

namespace ordelin::testing {

int FirstIndex(const EventLog& log, const std::string& event) {
    auto it = std::find(log.begin(), log.end(), event);
    return it == log.end() ? -1 : static_cast<int>(it - log.begin());
}

int LastIndex(const EventLog& log, const std::string& event) {
    auto it = std::find(log.rbegin(), log.rend(), event);
    // Turns the reverse position into a forward one: in a log of 5 with the last match at index 3,
    // rend() - it is 4, less 1 gives 3.
    return it == log.rend() ? -1 : static_cast<int>(log.rend() - it) - 1;
}

void ExpectReported(Rig& rig, bool messageMode, const ExpectedReport& e) {
    const EventLog& log = rig.lib.Log();
    EXPECT_EQ(rig.lib.OpenConnections(), 0);
    EXPECT_NE(LastIndex(log, "disconnect(0)"), -1) << "the method's connection was not closed";
    if (!messageMode) {
        EXPECT_TRUE(rig.box.shown.empty());
        EXPECT_EQ(rig.Control().WebGetErrorCode(), e.code);
        return;
    }
    ASSERT_EQ(rig.box.shown.size(), 1u);
    EXPECT_EQ(FromGbk(rig.box.shown[0].text), e.text);
    EXPECT_EQ(FromGbk(rig.box.shown[0].caption), "Tovaris登录控件");
    EXPECT_EQ(rig.box.shown[0].ownedByControl, e.ownedByControl);
    // A failure shown in a box must not be stored as a code as well.
    EXPECT_EQ(rig.Control().WebGetErrorCode(), 0);
    const int boxAt = FirstIndex(log, "box");
    const int disconnectAt = LastIndex(log, "disconnect(0)");
    if (e.disconnectFirst)
        EXPECT_LT(disconnectAt, boxAt) << "expected the disconnect before the box";
    else
        EXPECT_GT(disconnectAt, boxAt) << "expected the box while still connected";
}

FakeToken EnrolledToken(const std::string& name, std::vector<std::uint8_t> keyData) {
    FakeToken t;
    t.files[20] = std::vector<std::uint8_t>(name.begin(), name.end());
    t.files[21] = std::move(keyData);
    return t;
}

std::vector<std::uint8_t> SampleKey() {
    std::vector<std::uint8_t> key = {0x00, 0x0F, 0xA0, 0xFF};
    // Adds 0x01 to 0x14, 20 bytes after the first four, which makes 24.
    for (std::uint8_t b = 0x01; key.size() < 24; ++b) key.push_back(b);
    return key;
}

const char SAMPLE_KEY_HEX[] = "000FA0FF0102030405060708090A0B0C0D0E0F1011121314";

}  // namespace ordelin::testing
