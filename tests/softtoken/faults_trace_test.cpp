// Fault rules (VZ_FAULTS) and the call trace (VZ_TRACE).
#include <functional>

#include "softtoken/faults.h"
#include "test_support.h"

namespace softtoken_test {
namespace {

TEST(FaultRuleParser, AcceptsTheDocumentedForms) {
    for (const char* text :
         {"", "VZDeleteFile@21=fail", "VZHasFileExist@20=flag:2", "VZGetSerial#size=fail",
          "VZConnectDev@0=fail", "VZReadFile@21#read*2=fail", "VZVerifyUserPin*1=fail",
          "VZHasFileExist=flag:-7", " VZDeleteFile@-1=fail , VZErase=fail,",
          "VZConnectDev@6*3=fail,VZReadFile#size=fail", "VZVerifyUserPin#spend=fail",
          "VZVerifySOPin#sync*2=fail", "VZChangeUserPin#restore=fail"}) {
        FaultSet set;
        std::string error;
        EXPECT_TRUE(FaultSet::Parse(text, &set, &error)) << text << ": " << error;
    }
}

TEST(FaultRuleParser, RefusesMalformedRulesAndNamesThem) {
    const char* cases[] = {
        "VZDeleteFile@21",          // no action
        "VZDeleteFile@21=explode",  // unknown action
        "VZNoSuchEntry=fail",       // unknown entry point
        "vzdeletefile=fail",        // names are exact
        "VZDeleteFile@abc=fail",    // ARG not a number
        "VZDeleteFile@99999999999=fail",
        "VZVerifyUserPin@1=fail",     // no ARG for this entry
        "VZReadFile#middle=fail",     // unknown step
        "VZDeleteFile#size=fail",     // no steps for this entry
        "VZReadFile#spend=fail",      // a PIN check's step
        "VZVerifyUserPin#size=fail",  // a two-step read's step
        "VZReadFile*0=fail",          // N counts from 1
        "VZReadFile*x=fail",
        "VZReadFile*2@21=fail",  // suffixes out of order
        "VZReadFile@1@2=fail",   // a suffix twice
        "VZDeleteFile=flag:1",   // flag only for VZHasFileExist
        "VZHasFileExist=flag:",  // flag without value
        "=fail",
        "VZErase=fail,VZErase",  // one bad rule spoils the set
    };
    for (const char* text : cases) {
        FaultSet set;
        std::string error;
        EXPECT_FALSE(FaultSet::Parse(text, &set, &error)) << text;
        EXPECT_NE(error.find("bad rule"), std::string::npos) << text << ": " << error;
    }
}

TEST(FaultRuleParser, NthCountsOnlyMatchingCalls) {
    FaultSet set;
    std::string error;
    ASSERT_TRUE(FaultSet::Parse("VZReadFile@21#read*2=fail", &set, &error));
    const FaultCall read21{"VZReadFile", 21, FaultStep::Read};
    EXPECT_FALSE(set.Match({"VZReadFile", 21, FaultStep::Size}));
    EXPECT_FALSE(set.Match({"VZReadFile", 20, FaultStep::Read}));
    EXPECT_FALSE(set.Match(read21));
    EXPECT_TRUE(set.Match(read21));
    EXPECT_FALSE(set.Match(read21)) << "only the second matching call";
}

TEST(FaultRuleParser, StepsInsideACallMatchOnlyRulesThatNameThem) {
    FaultSet set;
    std::string error;
    ASSERT_TRUE(FaultSet::Parse("VZVerifyUserPin*2=fail,VZVerifyUserPin#sync=fail", &set, &error));
    const FaultCall sync{"VZVerifyUserPin", std::nullopt, FaultStep::Sync};
    EXPECT_FALSE(set.Match({"VZVerifyUserPin", std::nullopt, FaultStep::Spend}));
    EXPECT_TRUE(set.Match(sync));
    EXPECT_FALSE(set.Match({"VZVerifyUserPin", std::nullopt, std::nullopt}));
    EXPECT_TRUE(set.Match({"VZVerifyUserPin", std::nullopt, std::nullopt}))
        << "the second call, the steps not counted";
}

class FaultTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        MakeToken(1);
        Reset();
    }

    // Token 0 with files 20 and 21, four bytes each.
    void Reset() {
        OpenStore().Remove(0);
        MakeToken(0);
        const KeyHandle h = Connect(0);
        for (int32_t id : {20, 21}) {
            ASSERT_EQ(Lib().VZCreateFile(h, id, 0, 0, 0, 4), 0);
            const uint8_t data[4] = {1, 2, 3, static_cast<uint8_t>(id)};
            ASSERT_EQ(Lib().VZWriteFile(h, id, data, 4), 0);
        }
        Lib().VZDisconnectDev(h);
    }
};

TEST_F(FaultTest, RulesHitOnlyTheirCalls) {
    using Check = std::function<void(const Library&, KeyHandle)>;
    struct Case {
        const char* rules;
        Check check;
    };
    const Case cases[] = {
        {"VZConnectDev@0=fail",
         [](const Library& lib, KeyHandle) {
             KeyHandle h = 0;
             EXPECT_NE(lib.VZConnectDev(0, &h), 0);
             EXPECT_EQ(lib.VZConnectDev(1, &h), 0) << "another slot";
             lib.VZDisconnectDev(h);
         }},
        {"VZDeleteFile@21=fail",
         [](const Library& lib, KeyHandle h) {
             EXPECT_NE(lib.VZDeleteFile(h, 21), 0);
             int32_t flag = 2;
             EXPECT_EQ(lib.VZHasFileExist(h, 21, &flag), 0);
             EXPECT_EQ(flag, 1) << "a failed call changes nothing";
             EXPECT_EQ(lib.VZDeleteFile(h, 20), 0) << "another file";
         }},
        {"VZHasFileExist@20=flag:2",
         [](const Library& lib, KeyHandle h) {
             int32_t flag = 7;
             EXPECT_EQ(lib.VZHasFileExist(h, 20, &flag), 0);
             EXPECT_EQ(flag, 2);
             EXPECT_EQ(lib.VZHasFileExist(h, 21, &flag), 0);
             EXPECT_EQ(flag, 1);
         }},
        {"VZGetSerial#size=fail",
         [](const Library& lib, KeyHandle h) {
             uint32_t length = 0;
             EXPECT_NE(lib.VZGetSerial(h, nullptr, &length), 0);
             char serial[32] = {};
             length = sizeof serial;
             EXPECT_EQ(lib.VZGetSerial(h, serial, &length), 0) << "the read step still works";
         }},
        {"VZReadFile@21#read=fail",
         [](const Library& lib, KeyHandle h) {
             uint32_t length = 0;
             EXPECT_EQ(lib.VZReadFile(h, 21, nullptr, &length), 0);
             uint8_t buffer[4];
             EXPECT_NE(lib.VZReadFile(h, 21, buffer, &length), 0);
             EXPECT_EQ(lib.VZReadFile(h, 20, buffer, &length), 0);
         }},
        {"VZVerifyUserPin*2=fail",
         [](const Library& lib, KeyHandle h) {
             EXPECT_EQ(lib.VZVerifyUserPin(h, "1234"), 0);
             EXPECT_NE(lib.VZVerifyUserPin(h, "1234"), 0);
             EXPECT_EQ(lib.VZVerifyUserPin(h, "1234"), 0);
         }},
        {"VZCreateFile=fail,VZWriteFile@20=fail",
         [](const Library& lib, KeyHandle h) {
             EXPECT_NE(lib.VZCreateFile(h, 23, 0, 0, 0, 1), 0);
             int32_t flag = 2;
             EXPECT_EQ(lib.VZHasFileExist(h, 23, &flag), 0);
             EXPECT_EQ(flag, 0) << "a failed create creates nothing";
             const uint8_t data[1] = {9};
             EXPECT_NE(lib.VZWriteFile(h, 20, data, 1), 0);
             EXPECT_EQ(lib.VZWriteFile(h, 21, data, 1), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        Reset();
        const KeyHandle h = Connect(0);
        setenv("VZ_FAULTS", c.rules, 1);
        c.check(Lib(), h);
        unsetenv("VZ_FAULTS");
        Lib().VZDisconnectDev(h);
    }
}

TEST_F(FaultTest, InjectedPinFailureSpendsNoTry) {
    const KeyHandle h = Connect(0);
    setenv("VZ_FAULTS", "VZVerifyUserPin=fail", 1);
    EXPECT_NE(Lib().VZVerifyUserPin(h, "1234"), 0);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 6u);
    Lib().VZDisconnectDev(h);
}

TEST_F(FaultTest, MalformedRuleSetIsReportedOnceAndNotApplied) {
    testing::internal::CaptureStderr();
    setenv("VZ_FAULTS", "VZConnectDev@0=fail,VZBogus=fail", 1);
    for (int i = 0; i < 3; ++i) {
        KeyHandle h = 0;
        EXPECT_EQ(Lib().VZConnectDev(0, &h), 0) << "no rule of a malformed set applies";
        Lib().VZDisconnectDev(h);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("VZ_FAULTS"), std::string::npos) << err;
    EXPECT_NE(err.find("VZBogus"), std::string::npos) << err;
    EXPECT_EQ(err.find("VZ_FAULTS"), err.rfind("VZ_FAULTS")) << "printed once: " << err;

    // A new value is read again, and its counters start afresh.
    setenv("VZ_FAULTS", "VZConnectDev@0*1=fail", 1);
    KeyHandle h = 0;
    EXPECT_NE(Lib().VZConnectDev(0, &h), 0);
    EXPECT_EQ(Lib().VZConnectDev(0, &h), 0);
    Lib().VZDisconnectDev(h);
}

TEST_F(StoreTest, TraceHasOneLinePerCallAndNoSecrets) {
    const std::string secretPin = "S3cretPIN";
    TokenSpec spec;
    spec.pin = secretPin;
    spec.serial = "SERIALTEXT";
    MakeToken(0, spec);
    const std::string trace = m_dir.Path() + "/trace.log";
    setenv("VZ_TRACE", trace.c_str(), 1);
    setenv("VZ_FAULTS", "VZDeleteFile@21=fail", 1);

    KeyHandle h = 0;
    KeyHandle none = 0;
    const std::string content = "CONTENTXYZ";
    uint32_t length = 0;
    std::vector<uint8_t> buffer(64);
    int32_t flag = 2;
    ASSERT_EQ(Lib().VZConnectDev(0, &h), 0);                    // 1
    EXPECT_NE(Lib().VZConnectDev(4, &none), 0);                 // 2
    Lib().VZSetLogType(1);                                      // 3
    EXPECT_EQ(Lib().VZVerifyUserPin(h, secretPin.c_str()), 0);  // 4
    EXPECT_NE(Lib().VZVerifyUserPin(h, "WrongPIN77"), 0);       // 5
    EXPECT_EQ(Lib().VZCreateFile(h, 21, 0, 0, 0, 10), 0);       // 6
    EXPECT_EQ(Lib().VZWriteFile(h, 21, reinterpret_cast<const uint8_t*>(content.data()), 10),
              0);                                                   // 7
    EXPECT_EQ(Lib().VZReadFile(h, 21, nullptr, &length), 0);        // 8
    EXPECT_EQ(Lib().VZReadFile(h, 21, buffer.data(), &length), 0);  // 9
    EXPECT_EQ(Lib().VZHasFileExist(h, 21, &flag), 0);               // 10
    EXPECT_NE(Lib().VZDeleteFile(h, 21), 0);                        // 11
    length = 64;
    EXPECT_EQ(Lib().VZGetSerial(h, reinterpret_cast<char*>(buffer.data()), &length), 0);  // 12
    EXPECT_EQ(Lib().VZChangeUserPin(h, secretPin.c_str(), "NewSecret88"), 0);             // 13
    EXPECT_EQ(Lib().VZDisconnectDev(h), 0);                                               // 14
    unsetenv("VZ_TRACE");
    EXPECT_EQ(Lib().VZSetLogType(1), 0) << "not traced";

    const std::string text = ReadFile(trace);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 14u) << text;

    const std::string pid = "pid=" + std::to_string(getpid()) + " ";
    const std::string hs = "handle=" + std::to_string(h);
    const std::vector<std::vector<std::string>> expected = {
        {"VZConnectDev", "slot=0", hs, "rc=0"},
        {"VZConnectDev", "slot=4", "rc=3"},
        {"VZSetLogType", "type=1", "rc=0"},
        {"VZVerifyUserPin", hs, "rc=0"},
        {"VZVerifyUserPin", hs, "rc=4"},
        {"VZCreateFile", hs, "file=21", "size=10", "rc=0"},
        {"VZWriteFile", hs, "file=21", "length=10", "rc=0"},
        {"VZReadFile", hs, "file=21", "buffer=none", "length=10", "rc=0"},
        {"VZReadFile", hs, "file=21", "buffer=yes", "length=10", "rc=0"},
        {"VZHasFileExist", hs, "file=21", "exists=1", "rc=0"},
        {"VZDeleteFile", hs, "file=21", "fault=fail", "rc=12"},
        {"VZGetSerial", hs, "length=10", "rc=0"},
        {"VZChangeUserPin", hs, "rc=0"},
        {"VZDisconnectDev", hs, "rc=0"},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(pid, 0), 0u) << lines[i];
        for (const std::string& part : expected[i])
            EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << " lacks " << part;
    }
    for (const std::string& secret :
         {secretPin, std::string("WrongPIN77"), std::string("NewSecret88"), content,
          std::string("434F4E54454E54"), std::string("SERIALTEXT")})
        EXPECT_EQ(text.find(secret), std::string::npos) << "trace shows " << secret;
}

}  // namespace
}  // namespace softtoken_test
