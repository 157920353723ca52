// Enrolment, challenges, answer checks, locks and sessions, on every backend available.
#include "server/authenticator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "server_test_support.h"

namespace {

using ordelin::server::Authenticator;
using ordelin::server::CheckResult;
using ordelin::server::EnrolResult;
using ordelin::server::Proof;
using ordelin::server::Settings;
using server_test::ALICE_KEY;
using server_test::BOB_KEY;
using server_test::TokenAnswer;

// Exercises an Authenticator on a real database, once for each backend that is available. The
// fixture gives each test an empty, initialised database and a clock that moves only when the test
// moves it, so expiry is reached without waiting. Most tests follow one path: create an enrolment
// code, enrol a key with it, issue a challenge, compute the token's answer and check it. Some then
// edit rows directly, or open another Authenticator on the same database, to see what happens when
// stored data or locks change underneath.
class AuthenticatorTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { Reset({}); }

    void Reset(Settings settings) {
        // The authenticator works on *m_db, so it has to go before the next line replaces the
        // database.
        m_auth.reset();
        m_db = server_test::FreshDatabase(GetParam(), m_dir);
        // The clock is a function that reads m_now, so adding to m_now is enough to make time pass
        // for this authenticator.
        m_auth = server_test::InitialisedAuthenticator(*m_db, 0x42, std::move(settings),
                                                       [this] { return m_now.load(); });
    }

    // Opens the current database again with the given key and without initialising it, as a
    // restarted server would. The tests use it to see whether startup succeeds.
    std::unique_ptr<Authenticator> MakeAuthenticator(ordelin::server::MasterKey key) {
        return std::make_unique<Authenticator>(*m_db, std::move(key), Settings{},
                                               [this] { return m_now.load(); });
    }

    // Checks an unbound answer and keeps only the verdict. A test that needs the session token
    // calls CheckAnswer itself.
    CheckResult Check(const std::string& user, const std::string& challenge,
                      const std::string& answer) {
        return m_auth->CheckAnswer(user, challenge, Proof{Proof::Kind::Plain, answer}).result;
    }

    // Goes through the normal enrolment path with a fresh code. For a user who already exists this
    // replaces the key.
    void EnrolUser(const std::string& user, const std::string& keyHex) {
        const std::string code = m_auth->CreateEnrolmentCode(user, 600);
        ASSERT_EQ(m_auth->Enrol(code, user, "SN-" + user, keyHex), EnrolResult::Enrolled);
    }

    // One login: a challenge for user, answered under keyHex (or a corrupted answer).
    CheckResult Login(const std::string& user, const std::string& keyHex, bool right = true) {
        const std::string challenge = m_auth->IssueChallenge(user);
        std::string answer = TokenAnswer(keyHex, challenge);
        // Changes one digit to another valid one, so length and form stay right and only the value
        // is wrong: a leading '0' becomes '1', any other digit becomes '0'.
        if (!right) answer[0] = answer[0] == '0' ? '1' : '0';
        return Check(user, challenge, answer);
    }

    // Declared before the database and the authenticator so that it is destroyed after both of
    // them.
    server_test::TempDir m_dir;
    std::unique_ptr<ordelin::server::Database> m_db;
    std::unique_ptr<Authenticator> m_auth;
    // Atomic because the concurrent test has several threads asking for the time at once.
    std::atomic<std::int64_t> m_now{1'700'000'000};
};

TEST_P(AuthenticatorTest, LoginCases) {
    using Results = std::vector<CheckResult>;
    struct Case {
        const char* name;
        // Run only after the loop has reset the fixture and enrolled both users; building the
        // table does not touch the database.
        std::function<Results()> run;
        Results expected;
    };
    const Case cases[] = {
        {"right answer",
         [this] { return Results{Login("alice", ALICE_KEY)}; },
         {CheckResult::Accepted}},
        {"right answer in lower case",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             std::string answer = TokenAnswer(ALICE_KEY, challenge);
             // The letters among the hex digits change case, and the answer must still be
             // accepted.
             for (char& c : answer) c = static_cast<char>(std::tolower(c));
             return Results{Check("alice", challenge, answer)};
         },
         {CheckResult::Accepted}},
        {"wrong answer, then the right one to the same challenge",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             // Braces fix the order from left to right, which matters here: the wrong answer uses
             // the challenge up, so the right one that follows finds it unknown.
             return Results{Check("alice", challenge, "00"),
                            Check("alice", challenge, TokenAnswer(ALICE_KEY, challenge))};
         },
         {CheckResult::WrongAnswer, CheckResult::UnknownChallenge}},
        {"answer under another key",
         [this] { return Results{Login("alice", BOB_KEY)}; },
         {CheckResult::WrongAnswer}},
        {"replay",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             const std::string answer = TokenAnswer(ALICE_KEY, challenge);
             // Success uses a challenge up as well, so sending the same pair again gives
             // UnknownChallenge and not a second login.
             return Results{Check("alice", challenge, answer), Check("alice", challenge, answer)};
         },
         {CheckResult::Accepted, CheckResult::UnknownChallenge}},
        {"never issued",
         [this] {
             const std::string challenge = "00112233445566778899AABBCCDDEEFF";
             // The answer is correct for this text; it is refused only because the server never
             // gave the challenge out.
             return Results{Check("alice", challenge, TokenAnswer(ALICE_KEY, challenge))};
         },
         {CheckResult::UnknownChallenge}},
        {"expired, and used up by the check",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             const std::string answer = TokenAnswer(ALICE_KEY, challenge);
             // The first challenge is 119 seconds old when the second is issued. One second more
             // makes it 120 and expired, while the second is 1 second old and still good.
             m_now += 119;
             const std::string live = m_auth->IssueChallenge("alice");
             m_now += 1;
             Results r{Check("alice", challenge, answer)};
             // An expired challenge is removed by the check that finds it, so asking again reports
             // it as unknown.
             r.push_back(Check("alice", challenge, answer));
             // Shows that dealing with the expired challenge left the user's other one alone.
             r.push_back(Check("alice", live, TokenAnswer(ALICE_KEY, live)));
             return r;
         },
         {CheckResult::ExpiredChallenge, CheckResult::UnknownChallenge, CheckResult::Accepted}},
        {"another user's challenge",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("bob");
             const std::string answer = TokenAnswer(ALICE_KEY, challenge);
             // The attempt under the wrong name fails and also uses up bob's challenge, so bob's
             // own right answer comes too late.
             return Results{Check("alice", challenge, answer),
                            Check("bob", challenge, TokenAnswer(BOB_KEY, challenge))};
         },
         {CheckResult::UnknownChallenge, CheckResult::UnknownChallenge}},
        {"unknown user",
         [this] { return Results{Login("carol", ALICE_KEY)}; },
         {CheckResult::UnknownUser}},
        {"wrong answers never lock by default",
         [this] {
             Results r;
             // The results are dropped on purpose; what counts is that the right answer after ten
             // wrong ones is still accepted.
             for (int i = 0; i < 10; ++i) Login("alice", ALICE_KEY, false);
             r.push_back(Login("alice", ALICE_KEY));
             EXPECT_FALSE(m_auth->FindUser("alice")->locked);
             return r;
         },
         {CheckResult::Accepted}},
        {"an administrator's lock is told only after a right answer",
         [this] {
             EXPECT_TRUE(m_auth->Lock("alice"));
             // With the lock set, a wrong answer is still reported as wrong. Only a caller who
             // proves the key learns of the lock, and bob is not affected.
             Results r{Login("alice", ALICE_KEY, false), Login("alice", ALICE_KEY),
                       Login("bob", BOB_KEY)};
             EXPECT_TRUE(m_auth->Unlock("alice"));
             r.push_back(Login("alice", ALICE_KEY));
             return r;
         },
         {CheckResult::WrongAnswer, CheckResult::Locked, CheckResult::Accepted,
          CheckResult::Accepted}},
        {"a right answer resets the count of wrong ones",
         [this] {
             Results r;
             for (int i = 0; i < 4; ++i) Login("alice", ALICE_KEY, false);
             r.push_back(Login("alice", ALICE_KEY));
             for (int i = 0; i < 4; ++i) Login("alice", ALICE_KEY, false);
             r.push_back(Login("alice", ALICE_KEY));
             return r;
         },
         {CheckResult::Accepted, CheckResult::Accepted}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a new database, so locks and used challenges do not carry over. The
        // clock is not set back, so the cases count time only from where it stands.
        Reset({});
        EnrolUser("alice", ALICE_KEY);
        EnrolUser("bob", BOB_KEY);
        EXPECT_EQ(c.run(), c.expected);
    }
}

// Two instances (each its own connections) and many threads answer one challenge at once.
TEST_P(AuthenticatorTest, ConcurrentChecksOfOneChallengeAcceptOnce) {
    EnrolUser("alice", ALICE_KEY);
    // The second connection has to reach the very database the fixture opened, or the two
    // instances would not compete for the same challenge.
    std::unique_ptr<ordelin::server::Database> otherDb =
        GetParam() == "sqlite"
            ? ordelin::server::OpenSqlite(m_dir.Path() + "/test" +
                                          std::to_string(server_test::DatabaseCountRef()) + ".db")
            : ordelin::server::OpenPostgres(std::getenv("ORDELIN_TEST_PG"));
    // Must have the fixture's master key; with another one the constructor would refuse this
    // database.
    Authenticator other(*otherDb, server_test::TestMasterKey(0x42), Settings{},
                        [this] { return m_now.load(); });
    constexpr int THREADS = 8;
    // A race may not show in a single try, so it is repeated with a new challenge each time.
    for (int round = 0; round < 20; ++round) {
        const std::string challenge = m_auth->IssueChallenge("alice");
        const std::string answer = TokenAnswer(ALICE_KEY, challenge);
        std::atomic<int> ready{0};
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is by
            // reference, which holds because the threads are joined before the round ends.
            threads.emplace_back([&, i] {
                // Even threads use one instance and odd threads the other, four each, so they
                // compete both inside an instance and between the two.
                Authenticator& at = i % 2 == 0 ? *m_auth : other;
                // Each thread reports in and then spins until all eight have, so the checks start
                // as close together as possible.
                ready.fetch_add(1);
                while (ready.load() < THREADS) std::this_thread::yield();
                if (at.CheckAnswer("alice", challenge, Proof{Proof::Kind::Plain, answer}).result ==
                    CheckResult::Accepted) {
                    ++accepted;
                }
            });
        }
        for (auto& t : threads) t.join();
        // Exactly one: zero would mean that the threads spoiled each other's attempt, two that a
        // challenge was accepted twice.
        EXPECT_EQ(accepted.load(), 1) << "round " << round;
    }
}

TEST_P(AuthenticatorTest, ChallengesAreLongFreshHex) {
    // Nobody is enrolled here, so this also shows that a challenge is issued for an unknown name.
    const std::string a = m_auth->IssueChallenge("alice");
    const std::string b = m_auth->IssueChallenge("alice");
    // Sixteen hex digits carry 64 bits.
    EXPECT_GE(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST_P(AuthenticatorTest, WrongMasterKeyIsAStartupError) {
    EnrolUser("alice", ALICE_KEY);
    // The database was initialised under the key made from 0x42, so this one is noticed before any
    // login is tried.
    EXPECT_THROW(MakeAuthenticator(server_test::TestMasterKey(0x43)),
                 ordelin::server::StartupError);
    // The right key still opens it, and the stored key was never kept in the clear.
    EXPECT_NO_THROW(MakeAuthenticator(server_test::TestMasterKey(0x42)));
    // Reads the stored column itself and looks for the hex text of the key in it.
    for (const auto& row : m_db->Run("SELECT wrapped_key FROM ordelin_users")) {
        EXPECT_EQ(row.at(0).find(ALICE_KEY), std::string::npos);
    }
}

TEST_P(AuthenticatorTest, KeysWrappedUnderAnotherMasterKeyRefuseTheStart) {
    EnrolUser("alice", ALICE_KEY);
    // The check value is this key's, but the enrolled key was wrapped under another one.
    const std::string foreign =
        server_test::TestMasterKey(0x43).Wrap(*ordelin::server::HexToBytes(ALICE_KEY), "alice");
    m_db->Run("UPDATE ordelin_users SET wrapped_key = $1 WHERE name = 'alice'", {foreign});
    // Written out instead of using EXPECT_THROW because the message matters: it has to come from
    // the check on enrolled keys, not from the one on the master key.
    try {
        MakeAuthenticator(server_test::TestMasterKey(0x42));
        // Reached only if the constructor returned normally.
        ADD_FAILURE() << "started";
    } catch (const ordelin::server::StartupError& e) {
        EXPECT_NE(std::string(e.what()).find("does not unwrap the enrolled keys"),
                  std::string::npos)
            << e.what();
    }
}

TEST_P(AuthenticatorTest, AnUninitialisedDatabaseIsAStartupError) {
    // FreshDatabase alone leaves out the initialising step that Reset gets from
    // InitialisedAuthenticator.
    auto db = server_test::FreshDatabase(GetParam(), m_dir);
    EXPECT_THROW(Authenticator(*db, server_test::TestMasterKey(0x42)),
                 ordelin::server::StartupError);
}

TEST_P(AuthenticatorTest, KeyRecordMovedToAnotherUserDoesNotUnwrap) {
    EnrolUser("alice", ALICE_KEY);
    EnrolUser("bob", BOB_KEY);
    // Gives bob's row a record that is intact and under the right master key, but was wrapped for
    // alice.
    m_db->Run(
        "UPDATE ordelin_users SET wrapped_key ="
        " (SELECT wrapped_key FROM ordelin_users WHERE name = 'alice') WHERE name = 'bob'");
    const std::string challenge = m_auth->IssueChallenge("bob");
    // The answer is right for the copied key, yet the record does not unwrap under bob's name.
    // That counts as damaged data and throws, rather than coming back as a wrong answer.
    EXPECT_THROW(Check("bob", challenge, TokenAnswer(ALICE_KEY, challenge)),
                 ordelin::server::DatabaseError);
}

TEST_P(AuthenticatorTest, EnrolmentCodes) {
    const std::string code = m_auth->CreateEnrolmentCode("alice", 60);
    EXPECT_TRUE(m_auth->EnrolmentCodeValid(code, "alice"));
    EXPECT_TRUE(m_auth->EnrolmentCodeValid(code, "alice"));  // checking does not use it up
    std::string lower = code;
    for (char& c : lower) c = static_cast<char>(std::tolower(c));
    // Codes are compared without regard to letter case, so one typed in lower case works.
    EXPECT_TRUE(m_auth->EnrolmentCodeValid(lower, "alice"));
    // A bad key or serial is turned down without spending the code; the same code still enrols two
    // lines further down.
    EXPECT_EQ(m_auth->Enrol(code, "alice", "SN", "00"), EnrolResult::BadInput);
    EXPECT_EQ(m_auth->Enrol(code, "alice", "SN\n", ALICE_KEY), EnrolResult::BadInput);
    EXPECT_EQ(m_auth->Enrol(lower, "alice", "SN-1", ALICE_KEY), EnrolResult::Enrolled);
    // The lower-case use above spent the code in its original form too.
    EXPECT_EQ(m_auth->Enrol(code, "alice", "SN-1", ALICE_KEY), EnrolResult::BadCode);
    // Text that could never be a code gets the same result as a spent one.
    EXPECT_EQ(m_auth->Enrol("not a code", "alice", "SN-1", ALICE_KEY), EnrolResult::BadCode);

    const std::string late = m_auth->CreateEnrolmentCode("alice", 60);
    // At exactly 60 seconds a code made for 60 seconds has already expired.
    m_now += 60;
    EXPECT_FALSE(m_auth->EnrolmentCodeValid(late, "alice"));
    EXPECT_EQ(m_auth->Enrol(late, "alice", "SN-2", BOB_KEY), EnrolResult::ExpiredCode);
    // The expired attempt changed nothing: the serial is still the one from the earlier enrolment.
    EXPECT_EQ(m_auth->FindUser("alice")->serial, "SN-1");
}

// A code sent with another name (a typo, or someone trying codes) costs the code a try; it
// survives a few, then it is spent.
TEST_P(AuthenticatorTest, ACodeSentWithAnotherNameCountsAsAFailedTry) {
    const std::string code = m_auth->CreateEnrolmentCode("carol", 60);
    // Only the first letter differs, which is enough to make it another name. Even this check,
    // which enrols nobody, counts as a failed try.
    EXPECT_FALSE(m_auth->EnrolmentCodeValid(code, "Carol"));
    EXPECT_EQ(m_auth->Enrol(code, "Carol", "SN", ALICE_KEY), EnrolResult::BadCode);
    // Two tries have failed so far. Asking with the right name neither fails nor uses the code up.
    EXPECT_TRUE(m_auth->EnrolmentCodeValid(code, "carol"));
    EXPECT_EQ(m_auth->Enrol(code, "bob", "SN", ALICE_KEY), EnrolResult::BadCode);  // the third
    // After three failures the code is dead for its rightful name as well.
    EXPECT_FALSE(m_auth->EnrolmentCodeValid(code, "carol"));
    EXPECT_EQ(m_auth->Enrol(code, "carol", "SN", ALICE_KEY), EnrolResult::BadCode);

    const std::string typo = m_auth->CreateEnrolmentCode("carol", 60);
    // A single mistake leaves the code usable, so the real user can correct the name and go on.
    EXPECT_EQ(m_auth->Enrol(typo, "Carol", "SN", ALICE_KEY), EnrolResult::BadCode);
    EXPECT_EQ(m_auth->Enrol(typo, "carol", "SN", ALICE_KEY), EnrolResult::Enrolled);
}

TEST_P(AuthenticatorTest, ReEnrolmentReplacesTheKeyEndsOldSessionsAndClearsTheLock) {
    EnrolUser("alice", ALICE_KEY);
    const std::string challenge = m_auth->IssueChallenge("alice");
    // Calls the authenticator directly because the session token is needed below and Check throws
    // it away.
    const auto old = m_auth->CheckAnswer(
        "alice", challenge, Proof{Proof::Kind::Plain, TokenAnswer(ALICE_KEY, challenge)});
    ASSERT_EQ(old.result, CheckResult::Accepted);
    ASSERT_EQ(m_auth->SessionUser(old.sessionToken), "alice");
    // Set before the second enrolment so that the last login can show the lock has gone.
    ASSERT_TRUE(m_auth->Lock("alice"));
    // The same name with another key, as when a user gets a new token.
    EnrolUser("alice", BOB_KEY);
    // The session was opened with the old key and must end with it, although its time is not up.
    EXPECT_EQ(m_auth->SessionUser(old.sessionToken), std::nullopt);
    // WrongAnswer rather than an acceptance proves that the old key was replaced and not kept
    // beside the new one.
    EXPECT_EQ(Login("alice", ALICE_KEY), CheckResult::WrongAnswer);
    EXPECT_EQ(Login("alice", BOB_KEY), CheckResult::Accepted);
}

TEST_P(AuthenticatorTest, LockAfterIsTheOperatorsChoice) {
    Settings settings;
    // Setting this turns on locking after wrong answers, which the default settings leave off.
    settings.lockAfter = 3;
    Reset(settings);
    EnrolUser("alice", ALICE_KEY);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Login("alice", ALICE_KEY, false), CheckResult::WrongAnswer);
    // The third wrong answer sets the lock, but its own result is still WrongAnswer, so the caller
    // is not told.
    EXPECT_TRUE(m_auth->FindUser("alice")->locked);
    // The right answer is the first to report the lock, just as with one set by an administrator.
    EXPECT_EQ(Login("alice", ALICE_KEY), CheckResult::Locked);
    EXPECT_TRUE(m_auth->Unlock("alice"));
    EXPECT_EQ(Login("alice", ALICE_KEY), CheckResult::Accepted);
    // No trace of the three failures is left after unlocking and a good login.
    EXPECT_EQ(m_auth->FindUser("alice")->failedCount, 0);
}

TEST_P(AuthenticatorTest, SiteBoundAnswers) {
    Settings settings;
    // Two accepted origins, so the check has to try more than the first before it refuses an
    // answer.
    settings.origins = {"https://bank.example", "https://login.bank.example"};
    Reset(settings);
    EnrolUser("alice", ALICE_KEY);
    using server_test::TokenSiteAnswer;
    struct Case {
        const char* name;
        // Given the challenge when the row is run, since each row gets a new one.
        std::function<std::string(const std::string&)> answer;
        CheckResult expected;
    } const cases[] = {
        {"bound to the bank",
         [](const std::string& c) { return TokenSiteAnswer(ALICE_KEY, "https://bank.example", c); },
         CheckResult::Accepted},
        {"bound to the second origin, upper case",
         [](const std::string& c) {
             std::string a = TokenSiteAnswer(ALICE_KEY, "https://login.bank.example", c);
             // Site answers, like plain ones, are compared without regard to case.
             for (char& ch : a) ch = static_cast<char>(std::toupper(ch));
             return a;
         },
         CheckResult::Accepted},
        {"bound to the shop",
         [](const std::string& c) { return TokenSiteAnswer(ALICE_KEY, "https://shop.example", c); },
         CheckResult::WrongAnswer},
        {"the bank's origin with a trailing slash",
         [](const std::string& c) {
             // The origin goes into the answer as exact text, so one extra slash gives a different
             // value.
             return TokenSiteAnswer(ALICE_KEY, "https://bank.example/", c);
         },
         CheckResult::WrongAnswer},
        {"another token's key",
         [](const std::string& c) { return TokenSiteAnswer(BOB_KEY, "https://bank.example", c); },
         CheckResult::WrongAnswer},
        {"the unbound answer sent as a site answer",
         [](const std::string& c) { return TokenAnswer(ALICE_KEY, c); }, CheckResult::WrongAnswer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each check uses its challenge up, so the rows cannot share one. The wrong answers do not
        // lock alice, because these settings keep the default for locking.
        const std::string challenge = m_auth->IssueChallenge("alice");
        EXPECT_EQ(
            m_auth->CheckAnswer("alice", challenge, Proof{Proof::Kind::Site, c.answer(challenge)})
                .result,
            c.expected);
    }
}

TEST_P(AuthenticatorTest, NamesAreOneUserInNfcAndTrimmed) {
    const std::string composed = "jos\xC3\xA9";     // é as one code point
    const std::string decomposed = "jose\xCC\x81";  // e and a combining acute accent
    // Both the code and the enrolment use the decomposed form, so whatever is stored afterwards
    // shows how the name was normalised.
    ASSERT_EQ(
        m_auth->Enrol(m_auth->CreateEnrolmentCode(decomposed, 60), decomposed, "SN", ALICE_KEY),
        EnrolResult::Enrolled);
    // Logs in with the other spelling, in which the last letter is two bytes instead of three.
    EXPECT_EQ(Login(composed, ALICE_KEY), CheckResult::Accepted);
    // A blank in front and a no-break space, U+00A0, behind are removed before the name is looked
    // up.
    EXPECT_EQ(Login(" " + decomposed + "\xC2\xA0", ALICE_KEY), CheckResult::Accepted);
    const auto users = m_auth->ListUsers();
    ASSERT_EQ(users.size(), 1u);
    // The list shows the composed form, though only the decomposed one was used to enrol.
    EXPECT_EQ(users[0].user, composed);
    // Enrolling the other form replaces the one user rather than making a second.
    ASSERT_EQ(m_auth->Enrol(m_auth->CreateEnrolmentCode(composed, 60), composed, "SN", BOB_KEY),
              EnrolResult::Enrolled);
    EXPECT_EQ(m_auth->ListUsers().size(), 1u);
}

// Another instance locks the user while a right answer is being checked: the check sees the
// lock, or the lock waits for the check; never an acceptance after the lock took effect.
TEST_P(AuthenticatorTest, ALockSetDuringACheckWins) {
    EnrolUser("alice", ALICE_KEY);
    // Runs the lock just before the check reads the user's row.
    class Interleaving final : public ordelin::server::Database {
    public:
        Interleaving(ordelin::server::Database& inner,
                     std::function<void(ordelin::server::Statements&)> hook)
            : m_inner(inner), m_hook(std::move(hook)) {}
        void Transact(ordelin::server::Access access,
                      const std::function<void(ordelin::server::Statements&)>& work) override {
            // The caller's work gets a Hooked view in place of the inner statements, so it runs in
            // the inner database's own transaction and still passes through the hook.
            m_inner.Transact(access, [&](ordelin::server::Statements& s) {
                Hooked hooked(s, m_hook);
                work(hooked);
            });
        }
        void CreateSchema(const std::vector<std::string>& statements) override {
            m_inner.CreateSchema(statements);
        }

    private:
        // Lives for one transaction only, and refers to the inner statements and the hook without
        // owning them.
        class Hooked final : public ordelin::server::Statements {
        public:
            Hooked(ordelin::server::Statements& s,
                   std::function<void(ordelin::server::Statements&)>& hook)
                : m_s(s), m_hook(hook) {}
            std::vector<ordelin::server::SqlRow> Run(
                const std::string& sql, const std::vector<ordelin::server::SqlValue>& p) override {
                // Matches the beginning of the statement by its exact text. If the authenticator
                // words it differently the hook never runs, the answer is accepted and the test
                // fails.
                if (sql.rfind("UPDATE ordelin_users SET failed_count = failed_count", 0) == 0 &&
                    m_hook) {
                    // Has to come before the statement is passed on. Once that update held the
                    // row, a lock from another PostgreSQL connection would wait for this
                    // transaction, while this thread waited for the lock. The hook gets the plain
                    // statements, so what it runs does not trigger it again.
                    m_hook(m_s);
                }
                return m_s.Run(sql, p);
            }

        private:
            ordelin::server::Statements& m_s;
            std::function<void(ordelin::server::Statements&)>& m_hook;
        };
        ordelin::server::Database& m_inner;
        std::function<void(ordelin::server::Statements&)> m_hook;
    };
    const bool sqlite = GetParam() == "sqlite";
    // PostgreSQL can have two writers at work, so there a second instance with its own connection
    // sets the lock for real. With SQLite both pointers stay null and are not used.
    std::unique_ptr<ordelin::server::Database> otherDb =
        sqlite ? nullptr : ordelin::server::OpenPostgres(std::getenv("ORDELIN_TEST_PG"));
    std::unique_ptr<Authenticator> other =
        sqlite ? nullptr
               : std::make_unique<Authenticator>(*otherDb, server_test::TestMasterKey(0x42));
    // The hook refers to the local variables above it, so they have to outlive this object.
    Interleaving db(*m_db, [&](ordelin::server::Statements& s) {
        // SQLite lets one writer in at a time: the other instance's lock can only have
        // committed just before this transaction, which the same statement stands for.
        if (sqlite) {
            // Runs inside the checking transaction, so the statement that follows already sees the
            // user as locked.
            s.Run("UPDATE ordelin_users SET locked = 1 WHERE name = 'alice'");
        } else {
            ASSERT_TRUE(other->Lock("alice"));
        }
    });
    // Works on the fixture's database through the wrapper, with the same master key and clock.
    Authenticator checking(db, server_test::TestMasterKey(0x42), Settings{},
                           [this] { return m_now.load(); });
    const std::string challenge = checking.IssueChallenge("alice");
    // The answer is right and the user was not locked when the challenge was issued, so only a
    // lock read during the check itself can give this result.
    EXPECT_EQ(checking
                  .CheckAnswer("alice", challenge,
                               Proof{Proof::Kind::Plain, TokenAnswer(ALICE_KEY, challenge)})
                  .result,
              CheckResult::Locked);
}

TEST_P(AuthenticatorTest, AdministrationAndSessions) {
    EnrolUser("bob", BOB_KEY);
    EnrolUser("alice", ALICE_KEY);
    const auto users = m_auth->ListUsers();
    ASSERT_EQ(users.size(), 2u);
    // Bob was enrolled first, so the list is ordered by name and not by time of enrolment.
    EXPECT_EQ(users[0].user, "alice");
    EXPECT_EQ(users[0].serial, "SN-alice");
    // The creation time comes from the injected clock, not from the system or the database server.
    EXPECT_EQ(users[0].createdAt, m_now.load());
    // For a user who does not exist the call returns false and does not throw.
    EXPECT_FALSE(m_auth->Unlock("carol"));

    const std::string session = m_auth->StartSession("alice");
    EXPECT_EQ(m_auth->SessionUser(session), "alice");
    // One character too many is enough: a token is matched whole, not by its beginning.
    EXPECT_EQ(m_auth->SessionUser(session + "0"), std::nullopt);
    const std::string other = m_auth->StartSession("alice");
    // Ends one of alice's two sessions; the other is kept for the removal below.
    m_auth->EndSession(other);
    EXPECT_EQ(m_auth->SessionUser(other), std::nullopt);

    EXPECT_TRUE(m_auth->Remove("alice"));
    // The second removal finds nobody and says so.
    EXPECT_FALSE(m_auth->Remove("alice"));
    // Removing a user ends that user's sessions too, so a token handed out earlier is worth
    // nothing.
    EXPECT_EQ(m_auth->SessionUser(session), std::nullopt);
    EXPECT_EQ(Login("alice", ALICE_KEY), CheckResult::UnknownUser);

    const std::string old = m_auth->StartSession("bob");
    // Moves the clock by exactly the length of a session, at which point it no longer counts as
    // live.
    m_now += m_auth->GetSettings().sessionSeconds;
    EXPECT_EQ(m_auth->SessionUser(old), std::nullopt);
    m_auth->PurgeExpired();
    // Reads the table directly, because SessionUser already hides expired sessions and could not
    // show that their rows are gone.
    EXPECT_TRUE(m_db->Run("SELECT digest FROM ordelin_sessions").empty());
}

TEST(InputRules, NamesSerialsAndKeys) {
    using ordelin::server::NormalUserName;
    using ordelin::server::ValidHexKey;
    using ordelin::server::ValidSerial;
    using ordelin::server::ValidUserName;
    EXPECT_EQ(NormalUserName("  alice\xE3\x80\x80"), "alice");  // U+3000 is trimmed
    // Blanks are trimmed at the ends only; one inside the name is kept.
    EXPECT_EQ(NormalUserName("a b"), "a b");
    // Control characters and line separators inside a name make it invalid; they are not replaced
    // or removed.
    EXPECT_FALSE(NormalUserName("a\tb"));
    EXPECT_FALSE(
        NormalUserName("a\xE2\x80\xA8"
                       "b"));  // LINE SEPARATOR
    // Nothing is left after trimming, and an empty name is refused.
    EXPECT_FALSE(NormalUserName("   "));
    EXPECT_TRUE(ValidUserName("alice"));
    EXPECT_TRUE(ValidUserName("\xE5\xBC\xA0\xE4\xB8\x89"));  // two CJK characters
    // 64 characters is the longest name accepted here; the list below starts with the two lengths
    // just outside the range, 0 and 65.
    EXPECT_TRUE(ValidUserName(std::string(64, 'a')));
    // The zero byte needs an explicit length to stay in the string. The last three are malformed
    // UTF-8: an overlong form, an encoded surrogate, and a character cut off before its last byte.
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a\nb"), std::string("a\0b", 3),
          std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xE5\xBC")}) {
        EXPECT_FALSE(ValidUserName(bad)) << bad;
    }
    // Serials may hold blanks and punctuation but have to be ASCII, unlike user names.
    EXPECT_TRUE(ValidSerial("VZ-0001 A"));
    EXPECT_FALSE(ValidSerial(""));
    EXPECT_FALSE(ValidSerial("\xE5\xBC\xA0"));
    EXPECT_TRUE(ValidHexKey(ALICE_KEY));
    // 48 lower-case digits make 24 bytes. The refusals below are one byte too short, and the right
    // length with a letter that is not a hex digit.
    EXPECT_TRUE(ValidHexKey(std::string(48, 'f')));
    EXPECT_FALSE(ValidHexKey(std::string(46, 'f')));
    EXPECT_FALSE(ValidHexKey(std::string(47, 'f') + "g"));
}

// Runs each parameterised test once for each backend name. The name is also the suffix of the
// test's own name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, AuthenticatorTest, ::testing::ValuesIn(server_test::Backends()),
                         [](const auto& testInfo) { return testInfo.param; });

}  // namespace
