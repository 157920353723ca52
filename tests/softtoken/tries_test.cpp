// The try record (token-N.tries): the PIN counters beside the image. A spent
// try is counted before the PIN is compared, whatever moment a process is
// killed at; a copy cut short counts as the try spent, never as one more; a
// record that cannot be trusted stops PIN checks instead of guessing; a store
// from before the record works as it did.
#include "softtoken/tries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "softtoken/faults.h"
#include "test_support.h"

namespace softtoken_test {
namespace {

constexpr int32_t NAME_FILE = 20;
constexpr int32_t KEY_FILE = 21;

class TriesTest : public StoreTest {
protected:
    std::string TriesPath() const { return m_storeDir + "/token-0.tries"; }
    std::string ImagePath() const { return m_storeDir + "/token-0.img"; }
    std::string TracePath() const { return m_dir.Path() + "/trace.log"; }

    // One PIN check on a connection of its own.
    int32_t Verify(const char* pin, PinKind kind = PinKind::User) {
        const KeyHandle h = Connect(0);
        const int32_t rc =
            kind == PinKind::User ? Lib().VZVerifyUserPin(h, pin) : Lib().VZVerifySOPin(h, pin);
        Lib().VZDisconnectDev(h);
        return rc;
    }
    uint32_t UserTries() { return ReadImage(0).userPin.triesLeft; }

    // Copy `copy` of the record file overwritten with bytes.
    void Spoil(int copy, const std::string& bytes) {
        std::string file = ReadFile(TriesPath());
        ASSERT_EQ(file.size(), TRIES_FILE_SIZE);
        file.replace(static_cast<size_t>(copy) * TRIES_COPY_SPACING, bytes.size(), bytes);
        ASSERT_TRUE(ordelin::testsupport::WriteFile(TriesPath(), file));
    }
    // Which copy holds the highest sequence number.
    int CurrentCopy() {
        const std::string file = ReadFile(TriesPath());
        const TriesFile parsed =
            ParseTriesFile(reinterpret_cast<const uint8_t*>(file.data()), file.size());
        EXPECT_TRUE(parsed.sound);
        return parsed.current;
    }
};

TriesRecord RecordFor(uint64_t sequence, uint32_t userLeft) {
    TokenImage image;
    image.tokenId.fill(7);
    image.userPin.set = true;
    image.userPin.maxTries = 6;
    image.userPin.triesLeft = userLeft;
    image.userPin.salt.fill(9);
    return TriesOf(image, sequence);
}

// Two copies side by side, as a writer leaves them.
std::string FileOf(const TriesRecord& first, const TriesRecord& second) {
    const ordelin::SecureBytes a = SerializeTriesCopy(first);
    const ordelin::SecureBytes b = SerializeTriesCopy(second);
    return std::string(a.begin(), a.end()) + std::string(b.begin(), b.end());
}

TriesFile Parse(const std::string& file) {
    return ParseTriesFile(reinterpret_cast<const uint8_t*>(file.data()), file.size());
}

TEST(TriesFormat, TheSoundCopyWithTheHigherNumberCountsAndADamagedOneNever) {
    const std::string both = FileOf(RecordFor(8, 5), RecordFor(9, 6));
    struct Case {
        const char* what;
        std::string file;
        bool sound;
        uint32_t userLeft;
    };
    std::string tornNewest = both;
    tornNewest[TRIES_COPY_SPACING + 40] ^= 1;
    std::string tornOldest = both;
    tornOldest[3] ^= 1;
    std::string bothTorn = tornNewest;
    bothTorn[3] ^= 1;
    std::string overLimit = FileOf(RecordFor(8, 5), RecordFor(9, 7));  // 7 of 6 tries
    const ordelin::SecureBytes created = SerializeTriesFile(RecordFor(1, 5));
    const std::string newFile(created.begin(), created.end());
    const Case cases[] = {
        {"both whole: the newer", both, true, 6},
        {"the newer torn: the older", tornNewest, true, 5},
        {"the older torn: the newer", tornOldest, true, 6},
        {"one copy and zeros, as a new file", newFile, true, 5},
        {"a newer copy with more tries left than allowed: the older", overLimit, true, 5},
        {"two copies of one number: the fewer tries", FileOf(RecordFor(4, 2), RecordFor(4, 5)),
         true, 2},
        {"both torn", bothTorn, false, 0},
        {"truncated", both.substr(0, 700), false, 0},
        {"empty", "", false, 0},
        {"extended", both + "x", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TriesFile parsed = Parse(c.file);
        ASSERT_EQ(parsed.sound, c.sound);
        if (c.sound) {
            EXPECT_EQ(parsed.record.user.triesLeft, c.userLeft);
        }
    }
}

TEST(TriesFormat, ARecordCountsOnlyForThePinItWasWrittenFor) {
    TokenImage image;
    image.tokenId.fill(7);
    image.userPin.set = true;
    image.userPin.maxTries = 6;
    image.userPin.triesLeft = 6;
    image.userPin.salt.fill(9);
    image.soPin = image.userPin;
    image.soPin.salt.fill(3);
    TokenImage spent = image;
    spent.userPin.triesLeft = 2;
    spent.soPin.triesLeft = 4;
    const TriesRecord record = TriesOf(spent, 1);

    TokenImage same = image;
    ApplyTries(record, &same);
    EXPECT_EQ(same.userPin.triesLeft, 2u);
    EXPECT_EQ(same.soPin.triesLeft, 4u);
    EXPECT_FALSE(TriesAgree(record, image));

    TokenImage newPin = image;  // set again since: a new salt, a full counter
    newPin.userPin.salt.fill(1);
    ApplyTries(record, &newPin);
    EXPECT_EQ(newPin.userPin.triesLeft, 6u);
    EXPECT_EQ(newPin.soPin.triesLeft, 4u) << "the other PIN's entry still counts";

    TokenImage otherToken = image;
    otherToken.tokenId.fill(8);
    ApplyTries(record, &otherToken);
    EXPECT_EQ(otherToken.userPin.triesLeft, 6u);
    EXPECT_EQ(otherToken.soPin.triesLeft, 6u);
}

TEST_F(TriesTest, AStoreWithoutARecordWorksAndATryNoLongerRewritesTheImage) {
    // An image as the store wrote it before the record: 3 tries already spent
    // in the image itself.
    TokenSpec spec;
    MakeToken(0, spec);
    ASSERT_EQ(OpenStore().Update(0,
                                 [](TokenImage& image) {
                                     image.userPin.triesLeft = 3;
                                     return true;
                                 }),
              StoreStatus::Ok);
    ASSERT_FALSE(fs::exists(TriesPath()));
    const std::string image = ReadFile(ImagePath());
    EXPECT_EQ(UserTries(), 3u) << "the image's own counter counts";

    EXPECT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    EXPECT_EQ(UserTries(), 2u);
    EXPECT_TRUE(fs::exists(TriesPath()));
    struct stat st;
    ASSERT_EQ(stat(TriesPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    EXPECT_EQ(UserTries(), 1u);
    EXPECT_EQ(Verify("1234"), 0);
    EXPECT_EQ(UserTries(), 6u) << "a right PIN restores the whole counter";
    EXPECT_EQ(ReadFile(ImagePath()), image)
        << "spending and restoring tries leaves the image alone";

    // A change of the token keeps the counters as they are, in both places.
    EXPECT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    const KeyHandle h = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(h, 30, 0, 0, 0, 2), 0);
    ASSERT_EQ(Lib().VZDisconnectDev(h), 0);
    EXPECT_EQ(UserTries(), 5u);
    fs::remove(TriesPath());
    EXPECT_EQ(UserTries(), 5u) << "the image took the counter with the change";
}

TEST_F(TriesTest, EachWriteGoesToTheCopyThatIsNotCurrent) {
    MakeToken(0);
    EXPECT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    const int first = CurrentCopy();
    EXPECT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    EXPECT_EQ(CurrentCopy(), 1 - first);
    // A right PIN writes twice: the spent try, then the restored counter.
    EXPECT_EQ(Verify("1234"), 0);
    EXPECT_EQ(CurrentCopy(), 1 - first);
}

TEST_F(TriesTest, ACopyCutShortCountsAsTheTrySpentNeverAsOneMore) {
    MakeToken(0);
    // A right PIN: its try is spent in one copy, the counter restored in the
    // other. Losing the restore keeps the try spent.
    ASSERT_EQ(Verify("1234"), 0);
    ASSERT_EQ(UserTries(), 6u);
    ASSERT_NO_FATAL_FAILURE(Spoil(CurrentCopy(), "torn"));
    EXPECT_EQ(UserTries(), 5u);
    // A wrong PIN after it: both copies are good again, the newer counts.
    EXPECT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    EXPECT_EQ(UserTries(), 4u);
    // A spent try whose copy was cut short never reached the compare (it is
    // made only once the write is on disk): the state before it counts.
    ASSERT_NO_FATAL_FAILURE(Spoil(CurrentCopy(), "torn"));
    EXPECT_EQ(UserTries(), 5u);
}

TEST_F(TriesTest, ARecordThatCannotBeTrustedStopsPinChecksUntilItIsFixed) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> spoil;
        const char* named;
    };
    const Case cases[] = {
        {"both copies damaged",
         [](const std::string& path) {
             std::string file = ReadFile(path);
             file[0] ^= 1;
             file[TRIES_COPY_SPACING] ^= 1;
             ordelin::testsupport::WriteFile(path, file);
         },
         "not a sound try record"},
        {"truncated", [](const std::string& path) { truncate(path.c_str(), 100); },
         "not a sound try record"},
        {"empty", [](const std::string& path) { truncate(path.c_str(), 0); },
         "not a sound try record"},
        {"too large", [](const std::string& path) { truncate(path.c_str(), 4096); }, "too large"},
        {"writable by others", [](const std::string& path) { chmod(path.c_str(), 0666); },
         "writable by group or others"},
        {"a link",
         [](const std::string& path) {
             fs::remove(path);
             fs::create_symlink("/dev/null", path);
         },
         "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenStore().Remove(0);
        MakeToken(0);
        const KeyHandle h = Connect(0);
        ASSERT_EQ(Lib().VZCreateFile(h, NAME_FILE, 0, 0, 0, 3), 0);
        ASSERT_EQ(Lib().VZDisconnectDev(h), 0);
        ASSERT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
        c.spoil(TriesPath());

        setenv("VZ_TRACE", TracePath().c_str(), 1);
        EXPECT_EQ(Verify("1234"), VZ_E_STORE) << "neither a guess nor a free try";
        EXPECT_EQ(Verify("1234", PinKind::So), VZ_E_STORE);
        unsetenv("VZ_TRACE");
        EXPECT_NE(ReadFile(TracePath()).find(c.named), std::string::npos) << ReadFile(TracePath());
        fs::remove(TracePath());
        const ProcessResult list = Vzkey({"list"});
        EXPECT_EQ(list.exitCode, 1) << list.out;
        EXPECT_NE(list.out.find("tries cannot be counted"), std::string::npos) << list.out;
        EXPECT_EQ(Vzkey({"unblock", "0", "--so-pin", "87654321", "--new-pin", "1"}).exitCode, 1);
        EXPECT_TRUE(ReadImage(0).files.count(NAME_FILE)) << "the token's files are still there";

        // The person's way out: a new token (init --force), or the record
        // removed by hand, which gives the counters of the token's last change.
        fs::remove(TriesPath());
        EXPECT_EQ(Verify("1234"), 0);
    }
}

TEST_F(TriesTest, ARecordOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the record to another user";
    MakeToken(0);
    ASSERT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    ASSERT_EQ(chown(TriesPath().c_str(), 65534, 65534), 0);
    setenv("VZ_TRACE", TracePath().c_str(), 1);
    EXPECT_EQ(Verify("1234"), VZ_E_STORE);
    unsetenv("VZ_TRACE");
    EXPECT_NE(ReadFile(TracePath()).find("belongs to uid 65534"), std::string::npos)
        << ReadFile(TracePath());
}

TEST_F(TriesTest, ARecordOthersMayReadIsMadeOwnerOnly) {
    MakeToken(0);
    ASSERT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    ASSERT_EQ(chmod(TriesPath().c_str(), 0644), 0);
    EXPECT_EQ(UserTries(), 5u);
    struct stat st;
    ASSERT_EQ(stat(TriesPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TriesTest, InjectedFailuresOfTheRecordsWritesNeverGiveATry) {
    struct Case {
        const char* rules;
        const char* pin;
        uint32_t triesAfter;  // of 6, one wrong try spent before
        const char* traced;
    };
    const Case cases[] = {
        // The spent try is not written: no compare, nothing spent.
        {"VZVerifyUserPin#spend=fail", "1234", 5, "fault=spend:fail"},
        // Written but not known to be on disk: counted, and no compare.
        {"VZVerifyUserPin#sync=fail", "1234", 4, "fault=sync:fail"},
        // A right PIN whose restore fails: the call fails, the try stays spent.
        {"VZVerifyUserPin#restore=fail", "1234", 4, "fault=restore:fail"},
        // A rule for the calls themselves counts calls, not their steps.
        {"VZVerifyUserPin*2=fail", "1234", 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        OpenStore().Remove(0);
        MakeToken(0);
        ASSERT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
        setenv("VZ_TRACE", TracePath().c_str(), 1);
        setenv("VZ_FAULTS", c.rules, 1);
        const int32_t rc = Verify(c.pin);
        unsetenv("VZ_FAULTS");
        unsetenv("VZ_TRACE");
        EXPECT_EQ(rc, *c.traced ? VZ_E_STORE : 0);
        EXPECT_EQ(UserTries(), c.triesAfter);
        const std::string trace = ReadFile(TracePath());
        if (*c.traced) {
            EXPECT_NE(trace.find(c.traced), std::string::npos) << trace;
        }
        fs::remove(TracePath());
        EXPECT_EQ(Verify("1234"), 0) << "the next check works";
        EXPECT_EQ(UserTries(), 6u);
    }
}

TEST_F(TriesTest, VzkeyShowsTheCountedTriesAndUnblockResetsThem) {
    MakeToken(0);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(Verify("wrong"), VZ_E_WRONG_PIN);
    ASSERT_EQ(Verify("wrong", PinKind::So), VZ_E_WRONG_PIN);
    ProcessResult list = Vzkey({"list"});
    EXPECT_NE(list.out.find("user PIN: LOCKED (0 of 6 tries left)"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("SO PIN: 5 of 6 tries left"), std::string::npos) << list.out;
    EXPECT_EQ(Verify("1234"), VZ_E_PIN_LOCKED);

    ASSERT_EQ(Vzkey({"unblock", "0", "--so-pin", "87654321", "--new-pin", "4321"}).exitCode, 0);
    list = Vzkey({"list"});
    EXPECT_NE(list.out.find("user PIN: 6 of 6 tries left"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("SO PIN: 6 of 6 tries left"), std::string::npos)
        << "the right SO PIN restored its counter: " << list.out;
    EXPECT_EQ(Verify("4321"), 0);

    ASSERT_EQ(Vzkey({"remove", "0"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(TriesPath())) << "a removed token leaves no record";
}

TEST_F(TriesTest, ARollbackKeepsTheTriesOfAPinTheDeadHolderReplaced) {
    MakeToken(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KeyHandle h = 0;
        Lib().VZConnectDev(0, &h);
        for (int i = 0; i < 3; ++i) Lib().VZVerifyUserPin(h, "wrong");
        Lib().VZVerifySOPin(h, "87654321");
        Lib().VZReWriteUserPin(h, "5555");  // the copy is taken here
        Lib().VZVerifyUserPin(h, "wrong");  // counted for the new PIN
        _exit(0);                           // ends without disconnecting
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Verify("5555"), VZ_E_WRONG_PIN) << "the new PIN is undone";
    EXPECT_EQ(UserTries(), 2u) << "the 3 tries spent before, and this one, stay spent";
}

// Kill-at-any-moment runs of PIN checks: a child checks PINs without end and
// says through a pipe each answer it got; it is killed at random moments.
class TriesKillTest : public TriesTest {
protected:
    static constexpr uint32_t MAX_TRIES = 1000;

    void SetUp() override {
        TriesTest::SetUp();
        TokenSpec spec;
        spec.maxTries = MAX_TRIES;
        MakeToken(0, spec);
        const KeyHandle h = Connect(0);
        ASSERT_EQ(Lib().VZCreateFile(h, NAME_FILE, 0, 0, 0, 5), 0);
        ASSERT_EQ(Lib().VZWriteFile(h, NAME_FILE, reinterpret_cast<const uint8_t*>("alice"), 5), 0);
        ASSERT_EQ(Lib().VZCreateFile(h, KEY_FILE, 0, 0, 0, 24), 0);
        ASSERT_EQ(Lib().VZDisconnectDev(h), 0);
        m_image = ReadFile(ImagePath());
        ASSERT_EQ(pipe(m_answers), 0);
        ASSERT_EQ(fcntl(m_answers[0], F_SETFL, O_NONBLOCK), 0);
    }
    void TearDown() override {
        close(m_answers[0]);
        close(m_answers[1]);
        TriesTest::TearDown();
    }

    // Checks pin again and again; one byte into the pipe for each answer.
    void CheckForever(const char* pin) {
        KeyHandle h = 0;
        if (Lib().VZConnectDev(0, &h) != 0) _exit(1);
        for (;;) {
            const int32_t rc = Lib().VZVerifyUserPin(h, pin);
            // R right, W wrong, 'a' + the code for anything else.
            const char answer = rc == 0                ? 'R'
                                : rc == VZ_E_WRONG_PIN ? 'W'
                                                       : static_cast<char>('a' + rc);
            if (write(m_answers[1], &answer, 1) != 1) _exit(1);
        }
    }
    // The answers the children gave since the last call.
    std::string Answers() {
        std::string got;
        char chunk[4096];
        for (ssize_t n; (n = read(m_answers[0], chunk, sizeof chunk)) > 0;) got.append(chunk, n);
        return got;
    }
    // The enrolment as it was made: the image is never written by a try.
    void ExpectWholeEnrolment(int kills) {
        ASSERT_EQ(ReadFile(ImagePath()), m_image) << "kill " << kills;
        const SlotContent content = OpenStore().Read(0);
        ASSERT_NE(content.tries.kind, TriesState::Unusable)
            << "kill " << kills << ": " << content.tries.reason;
        ASSERT_EQ(content.image.files.count(NAME_FILE) + content.image.files.count(KEY_FILE), 2u);
    }

    int m_answers[2] = {-1, -1};
    std::string m_image;
};

TEST_F(TriesKillTest, WrongPinsKilledAtAnyMomentNeverGetAnAnswerForFree) {
    // Since the last time the PIN was set: answers the children got, tries
    // spent, kills.
    uint64_t answered = 0;
    uint64_t spent = 0;
    int kills = 0;
    uint32_t before = MAX_TRIES;
    uint64_t allAnswers = 0;
    const auto guessForever = [&] { CheckForever("0000"); };
    const auto inspect = [&](int kill) {
        ASSERT_NO_FATAL_FAILURE(ExpectWholeEnrolment(kill));
        const std::string answers = Answers();
        const uint32_t now = UserTries();
        // Wrong, or locked once every try is spent (which tells nothing).
        const size_t wrong = static_cast<size_t>(std::count(answers.begin(), answers.end(), 'W'));
        const char locked = static_cast<char>('a' + VZ_E_PIN_LOCKED);
        ASSERT_EQ(answers.find_first_not_of(now == 0 ? std::string{'W', locked} : "W"),
                  std::string::npos)
            << "kill " << kill << ": " << answers;
        answered += wrong;
        allAnswers += wrong;
        ++kills;
        ASSERT_LE(now, before) << "kill " << kill << ": tries came back";
        spent += before - now;
        before = now;
        // Every answer was paid for, and a kill costs at most the one try in
        // flight.
        ASSERT_GE(spent, answered) << "kill " << kill << ": an answer without a spent try";
        ASSERT_LE(spent, answered + static_cast<uint64_t>(kills)) << "kill " << kill;
        if (now < MAX_TRIES / 2) {
            ASSERT_EQ(OpenStore().Update(0,
                                         [](TokenImage& image) {
                                             return SetPin(&image.userPin, MAX_TRIES,
                                                           MIN_KDF_ITERATIONS, "1234");
                                         }),
                      StoreStatus::Ok);
            m_image = ReadFile(ImagePath());
            answered = spent = 0;
            kills = 0;
            before = MAX_TRIES;
        }
    };
    // At least 3 s, each kill 2 ms and up to 20 ms more into the checks, and on
    // until a few hundred answers came.
    const KillPlan plan{std::chrono::milliseconds(3000), 2000, 20000, 500000, 4242};
    ASSERT_NO_FATAL_FAILURE(
        KillAtAnyMoment(plan, guessForever, inspect, [&] { return allAnswers >= 200; }));
    RecordProperty("answers", static_cast<int>(allAnswers));
}

TEST_F(TriesKillTest, RightPinsKilledAtAnyMomentLoseAtMostTheTryInFlight) {
    uint64_t rights = 0;
    const auto checkForever = [&] { CheckForever("1234"); };
    const auto inspect = [&](int kills) {
        ASSERT_NO_FATAL_FAILURE(ExpectWholeEnrolment(kills));
        const std::string answers = Answers();
        ASSERT_EQ(answers.find_first_not_of('R'), std::string::npos)
            << "kill " << kills << ": " << answers;
        rights += answers.size();
        const uint32_t now = UserTries();
        // A kill between the spent try and its restore leaves that one try
        // spent; the next right PIN restores the whole counter.
        ASSERT_GE(now, MAX_TRIES - 1) << "kill " << kills;
        ASSERT_LE(now, MAX_TRIES) << "kill " << kills;
    };
    const KillPlan plan{std::chrono::milliseconds(3000), 2000, 20000, 500000, 4343};
    ASSERT_NO_FATAL_FAILURE(
        KillAtAnyMoment(plan, checkForever, inspect, [&] { return rights >= 200; }));
    RecordProperty("answers", static_cast<int>(rights));
}

}  // namespace
}  // namespace softtoken_test
