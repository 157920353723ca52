// The admin tool, run as a user runs it.
#include <sys/stat.h>

#include <algorithm>

#include "test_support.h"

namespace softtoken_test {
namespace {

class VzkeyTest : public StoreTest {
protected:
    void Ok(const std::vector<std::string>& args) {
        const ProcessResult r = Vzkey(args);
        ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    }
};

TEST_F(VzkeyTest, ManagesTokensAndFilesTheLibrarySees) {
    Ok({"init", "0", "--serial", "SN-0001", "--pin", "1234", "--so-pin", "8888"});
    Ok({"init", "3", "--serial-hex", "41004243", "--pin", "1", "--max-tries", "0", "--capacity",
        "64"});
    Ok({"write", "0", "20", "616263"});
    Ok({"write", "0", "21", ""});

    ProcessResult r = Vzkey({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (const char* part : {"slot 0: token \"SN-0001\", capacity 32768, free 32765",
                             "user PIN: 6 of 6 tries left", "file 20: 3 bytes", "file 21: 0 bytes",
                             "slot 1: empty", "slot 3: token \"A\\x00BC\", capacity 64, free 64",
                             "user PIN: unlimited tries", "SO PIN: not set"})
        EXPECT_NE(r.out.find(part), std::string::npos) << "list lacks " << part << ":\n" << r.out;

    r = Vzkey({"read", "0", "20"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "616263\n");

    // What vzkey wrote is what the library reads, serial zero byte included.
    const KeyHandle h0 = Connect(0);
    uint8_t name[4] = {};
    uint32_t length = sizeof name;
    ASSERT_EQ(Lib().VZReadFile(h0, 20, name, &length), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), length), "abc");
    EXPECT_EQ(Lib().VZVerifyUserPin(h0, "1234"), 0);
    const KeyHandle h3 = Connect(3);
    char serial[8] = {};
    length = sizeof serial;
    ASSERT_EQ(Lib().VZGetSerial(h3, serial, &length), 0);
    EXPECT_EQ(std::string(serial, length), std::string("A\0BC", 4));

    // And the other way round.
    ASSERT_EQ(Lib().VZCreateFile(h0, 23, 0, 0, 0, 2), 0);
    const uint8_t data[2] = {0xAB, 0x01};
    ASSERT_EQ(Lib().VZWriteFile(h0, 23, data, 2), 0);
    Lib().VZDisconnectDev(h0);
    Lib().VZDisconnectDev(h3);
    EXPECT_EQ(Vzkey({"read", "0", "23"}).out, "AB01\n");

    Ok({"delete", "0", "20"});
    EXPECT_EQ(Vzkey({"read", "0", "20"}).exitCode, 1);
    Ok({"remove", "3"});
    EXPECT_NE(Vzkey({"list"}).out.find("slot 3: empty"), std::string::npos);
}

TEST_F(VzkeyTest, UnblockNeedsTheSoPinAndLiftsTheLock) {
    Ok({"init", "0", "--serial", "S", "--pin", "1234", "--so-pin", "8888", "--max-tries", "2"});
    const KeyHandle h = Connect(0);
    Lib().VZVerifyUserPin(h, "x");
    Lib().VZVerifyUserPin(h, "x");
    Lib().VZDisconnectDev(h);
    EXPECT_NE(Vzkey({"list"}).out.find("user PIN: LOCKED"), std::string::npos);

    ProcessResult r = Vzkey({"unblock", "0", "--so-pin", "0000", "--new-pin", "5678"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("wrong SO PIN (1 tries left)"), std::string::npos) << r.err;
    Ok({"unblock", "0", "--so-pin", "8888", "--new-pin", "5678"});
    const KeyHandle again = Connect(0);
    EXPECT_EQ(Lib().VZVerifyUserPin(again, "5678"), 0);
    Lib().VZDisconnectDev(again);
    EXPECT_EQ(ReadImage(0).soPin.triesLeft, 2u) << "the right SO PIN restores its counter";
}

TEST_F(VzkeyTest, EveryErrorHasAMessageAndANonzeroExit) {
    Ok({"init", "0", "--serial", "S", "--pin", "1", "--capacity", "8"});
    Ok({"init", "1", "--serial", "NO-SO", "--pin", "1"});
    Ok({"write", "0", "20", "00"});
    fs::create_directories(m_storeDir);
    std::ofstream(OpenStore().ImagePath(4)) << std::string(300, '#');  // not an image at all

    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {{"read", "7", "20"}, 2, "bad slot '7'"},
        {{"read", "-1", "20"}, 2, "bad slot"},
        {{"init", "x", "--serial", "S", "--pin", "1"}, 2, "bad slot 'x'"},
        {{"read", "2", "20"}, 1, "slot 2: no token"},
        {{"remove", "2"}, 1, "slot 2: no token"},
        {{"read", "0", "21"}, 1, "no file 21"},
        {{"read", "0", "2x"}, 2, "bad file id"},
        {{"delete", "0", "21"}, 1, "no file 21"},
        {{"write", "0", "20", "ABC"}, 2, "bad hex"},
        {{"write", "0", "20", "zz"}, 2, "bad hex"},
        {{"write", "0", "21", "00112233445566778899"}, 1, "no room"},
        {{"write", "2", "20", "00"}, 1, "slot 2: no token"},
        {{"read", "4", "20"}, 1, "slot 4: corrupt image"},
        {{"write", "4", "20", "00"}, 1, "slot 4: corrupt image"},
        {{"list"}, 1, ""},  // lists everything, then reports the corrupt slot by its status
        {{"unblock", "0", "--so-pin", "1", "--new-pin", "2"}, 1, "no SO PIN"},
        {{"unblock", "2", "--so-pin", "1", "--new-pin", "2"}, 1, "no token"},
        {{"unblock", "4", "--so-pin", "1", "--new-pin", "2"}, 1, "corrupt image"},
        {{"init", "0", "--serial", "S", "--pin", "1"}, 1, "already holds"},
        {{"init", "4", "--serial", "S", "--pin", "1"}, 1, "already holds"},
        {{"init", "5", "--pin", "1"}, 2, "--serial"},
        {{"init", "5", "--serial", "S"}, 2, "--pin"},
        {{"init", "5", "--serial", "S", "--serial-hex", "00", "--pin", "1"}, 2, "excludes"},
        {{"init", "5", "--serial-hex", "0", "--pin", "1"}, 2, "bad hex"},
        {{"init", "5", "--serial", std::string(65, 'x'), "--pin", "1"}, 2, "serial too long"},
        {{"init", "5", "--serial", "S", "--pin", "1", "--max-tries", "1001"}, 2, "--max-tries"},
        {{"init", "5", "--serial", "S", "--pin", "1", "--capacity", "-5"}, 2, "--capacity"},
        {{"frobnicate"}, 2, "vzkey:"},
        {{}, 2, "vzkey:"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        const ProcessResult r = Vzkey(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const ProcessResult listed = Vzkey({"list"});
    EXPECT_NE(listed.out.find("slot 4: corrupt image (bad magic"), std::string::npos) << listed.out;
    EXPECT_EQ(ReadImage(0).files.at(20).size(), 1u) << "failed commands changed nothing";
    Ok({"init", "4", "--serial", "S", "--pin", "1", "--force"});
    Ok({"remove", "4"});
}

TEST_F(VzkeyTest, StoreFolderAndImagesAreOwnerOnly) {
    const std::string nested = m_dir.Path() + "/a/b";
    m_storeDir = nested;
    Ok({"init", "0", "--serial", "S", "--pin", "1"});
    for (const auto& [path, mode] : {std::pair<std::string, int>{m_dir.Path() + "/a", 0700},
                                     {nested, 0700},
                                     {nested + "/token-0.img", 0600}}) {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, static_cast<unsigned>(mode)) << path;
    }
}

TEST_F(VzkeyTest, StoreComesFromTheEnvironmentWithoutStoreOption) {
    const ProcessResult r =
        RunProcess({SOFTTOKEN_VZKEY, "init", "6", "--serial", "E", "--pin", "1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadImage(6).serial, "E");
}

TEST_F(VzkeyTest, WriteTakesItsContentFromAFileOrStandardInput) {
    Ok({"init", "0", "--serial", "S", "--pin", "1", "--capacity", "200000"});
    // Larger than a command line may carry.
    std::string big(150000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
    const std::string path = m_dir.Path() + "/content.bin";
    std::ofstream(path, std::ios::binary) << big;
    Ok({"write", "0", "23", "--file", path});
    const ordelin::SecureBytes written = ReadImage(0).files.at(23);
    EXPECT_EQ(std::string(written.begin(), written.end()), big);

    // "-" reads standard input (the same bytes again, reversed).
    std::reverse(big.begin(), big.end());
    const ProcessResult fromInput = RunProcess(
        {SOFTTOKEN_VZKEY, "--store", m_storeDir, "write", "0", "23", "--file", "-"}, big);
    ASSERT_EQ(fromInput.exitCode, 0) << fromInput.err;
    const ordelin::SecureBytes piped = ReadImage(0).files.at(23);
    EXPECT_EQ(std::string(piped.begin(), piped.end()), big);

    ProcessResult r = Vzkey({"write", "0", "25", "--file", m_dir.Path() + "/missing"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    r = Vzkey({"write", "0", "25", "AA", "--file", path});
    EXPECT_EQ(r.exitCode, 2) << "content twice";
    r = Vzkey({"write", "0", "25"});
    EXPECT_EQ(r.exitCode, 2) << "no content";
}

}  // namespace
}  // namespace softtoken_test
