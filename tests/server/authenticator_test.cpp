// Enrolment, challenges, answer checks, lockout and sessions, on every backend available.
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
using ordelin::server::Settings;
using server_test::ALICE_KEY;
using server_test::BOB_KEY;
using server_test::TokenAnswer;

class AuthenticatorTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        m_db = server_test::FreshDatabase(GetParam(), m_dir);
        m_auth = MakeAuthenticator(server_test::TestMasterKey(0x42));
    }

    std::unique_ptr<Authenticator> MakeAuthenticator(ordelin::server::MasterKey key) {
        return std::make_unique<Authenticator>(*m_db, std::move(key), Settings{},
                                               [this] { return m_now.load(); });
    }

    void EnrolUser(const std::string& user, const std::string& keyHex) {
        const std::string code = m_auth->CreateEnrolmentCode(user, 600);
        ASSERT_EQ(m_auth->Enrol(code, user, "SN-" + user, keyHex), EnrolResult::Enrolled);
    }

    // One login: a challenge for user, answered under keyHex (or a corrupted answer).
    CheckResult Login(const std::string& user, const std::string& keyHex, bool right = true) {
        const std::string challenge = m_auth->IssueChallenge(user);
        std::string answer = TokenAnswer(keyHex, challenge);
        if (!right) answer[0] = answer[0] == '0' ? '1' : '0';
        return m_auth->CheckAnswer(user, challenge, answer);
    }

    server_test::TempDir m_dir;
    std::unique_ptr<ordelin::server::Database> m_db;
    std::unique_ptr<Authenticator> m_auth;
    std::atomic<std::int64_t> m_now{1'700'000'000};
};

TEST_P(AuthenticatorTest, LoginCases) {
    using Results = std::vector<CheckResult>;
    struct Case {
        const char* name;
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
             for (char& c : answer) c = static_cast<char>(std::tolower(c));
             return Results{m_auth->CheckAnswer("alice", challenge, answer)};
         },
         {CheckResult::Accepted}},
        {"wrong answer, then the right one to the same challenge",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             return Results{
                 m_auth->CheckAnswer("alice", challenge, "00"),
                 m_auth->CheckAnswer("alice", challenge, TokenAnswer(ALICE_KEY, challenge))};
         },
         {CheckResult::WrongAnswer, CheckResult::UnknownChallenge}},
        {"answer under another key",
         [this] { return Results{Login("alice", BOB_KEY)}; },
         {CheckResult::WrongAnswer}},
        {"replay",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             const std::string answer = TokenAnswer(ALICE_KEY, challenge);
             return Results{m_auth->CheckAnswer("alice", challenge, answer),
                            m_auth->CheckAnswer("alice", challenge, answer)};
         },
         {CheckResult::Accepted, CheckResult::UnknownChallenge}},
        {"never issued",
         [this] {
             const std::string challenge = "00112233445566778899AABBCCDDEEFF";
             return Results{
                 m_auth->CheckAnswer("alice", challenge, TokenAnswer(ALICE_KEY, challenge))};
         },
         {CheckResult::UnknownChallenge}},
        {"expired, and used up by the check",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("alice");
             const std::string answer = TokenAnswer(ALICE_KEY, challenge);
             m_now += 119;
             const std::string live = m_auth->IssueChallenge("alice");
             m_now += 1;
             Results r{m_auth->CheckAnswer("alice", challenge, answer)};
             r.push_back(m_auth->CheckAnswer("alice", challenge, answer));
             r.push_back(m_auth->CheckAnswer("alice", live, TokenAnswer(ALICE_KEY, live)));
             return r;
         },
         {CheckResult::ExpiredChallenge, CheckResult::UnknownChallenge, CheckResult::Accepted}},
        {"another user's challenge",
         [this] {
             const std::string challenge = m_auth->IssueChallenge("bob");
             const std::string answer = TokenAnswer(ALICE_KEY, challenge);
             return Results{m_auth->CheckAnswer("alice", challenge, answer),
                            m_auth->CheckAnswer("bob", challenge, TokenAnswer(BOB_KEY, challenge))};
         },
         {CheckResult::UnknownChallenge, CheckResult::UnknownChallenge}},
        {"unknown user",
         [this] { return Results{Login("carol", ALICE_KEY)}; },
         {CheckResult::UnknownUser}},
        {"five wrong lock, the right answer then refused, unlock restores",
         [this] {
             Results r;
             for (int i = 0; i < 6; ++i) r.push_back(Login("alice", ALICE_KEY, false));
             r.push_back(Login("alice", ALICE_KEY));
             r.push_back(Login("bob", BOB_KEY));  // others are not affected
             EXPECT_TRUE(m_auth->FindUser("alice")->locked);
             EXPECT_TRUE(m_auth->Unlock("alice"));
             r.push_back(Login("alice", ALICE_KEY));
             return r;
         },
         {CheckResult::WrongAnswer, CheckResult::WrongAnswer, CheckResult::WrongAnswer,
          CheckResult::WrongAnswer, CheckResult::WrongAnswer, CheckResult::Locked,
          CheckResult::Locked, CheckResult::Accepted, CheckResult::Accepted}},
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
        SetUp();
        EnrolUser("alice", ALICE_KEY);
        EnrolUser("bob", BOB_KEY);
        EXPECT_EQ(c.run(), c.expected);
    }
}

// Two instances (each its own connections) and many threads answer one challenge at once.
TEST_P(AuthenticatorTest, ConcurrentChecksOfOneChallengeAcceptOnce) {
    EnrolUser("alice", ALICE_KEY);
    std::unique_ptr<ordelin::server::Database> otherDb =
        GetParam() == "sqlite"
            ? ordelin::server::OpenSqlite(m_dir.path() + "/test" +
                                          std::to_string(server_test::DatabaseCountRef()) + ".db")
            : ordelin::server::OpenPostgres(std::getenv("ORDELIN_TEST_PG"));
    Authenticator other(*otherDb, server_test::TestMasterKey(0x42), Settings{},
                        [this] { return m_now.load(); });
    constexpr int THREADS = 8;
    for (int round = 0; round < 20; ++round) {
        const std::string challenge = m_auth->IssueChallenge("alice");
        const std::string answer = TokenAnswer(ALICE_KEY, challenge);
        std::atomic<int> ready{0};
        std::atomic<int> accepted{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                Authenticator& at = i % 2 == 0 ? *m_auth : other;
                ready.fetch_add(1);
                while (ready.load() < THREADS) std::this_thread::yield();
                if (at.CheckAnswer("alice", challenge, answer) == CheckResult::Accepted) ++accepted;
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(accepted.load(), 1) << "round " << round;
    }
}

TEST_P(AuthenticatorTest, ChallengesAreLongFreshHex) {
    const std::string a = m_auth->IssueChallenge("alice");
    const std::string b = m_auth->IssueChallenge("alice");
    EXPECT_GE(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST_P(AuthenticatorTest, WrongMasterKeyIsAStartupError) {
    EnrolUser("alice", ALICE_KEY);
    EXPECT_THROW(MakeAuthenticator(server_test::TestMasterKey(0x43)),
                 ordelin::server::StartupError);
    // The right key still opens it, and the stored key was never kept in the clear.
    EXPECT_NO_THROW(MakeAuthenticator(server_test::TestMasterKey(0x42)));
    for (const auto& row : m_db->Run("SELECT wrapped_key FROM ordelin_users")) {
        EXPECT_EQ(row.at(0).find(ALICE_KEY), std::string::npos);
    }
}

TEST_P(AuthenticatorTest, KeyRecordMovedToAnotherUserDoesNotUnwrap) {
    EnrolUser("alice", ALICE_KEY);
    EnrolUser("bob", BOB_KEY);
    m_db->Run(
        "UPDATE ordelin_users SET wrapped_key ="
        " (SELECT wrapped_key FROM ordelin_users WHERE name = 'alice') WHERE name = 'bob'");
    const std::string challenge = m_auth->IssueChallenge("bob");
    EXPECT_THROW(m_auth->CheckAnswer("bob", challenge, TokenAnswer(ALICE_KEY, challenge)),
                 ordelin::server::DatabaseError);
}

TEST_P(AuthenticatorTest, EnrolmentCodes) {
    const std::string code = m_auth->CreateEnrolmentCode("alice", 60);
    EXPECT_TRUE(m_auth->EnrolmentCodeValid(code, "alice"));
    EXPECT_FALSE(m_auth->EnrolmentCodeValid(code, "bob"));
    EXPECT_TRUE(m_auth->EnrolmentCodeValid(code, "alice"));  // checking does not use it up
    EXPECT_EQ(m_auth->Enrol(code, "alice", "SN", "00"), EnrolResult::BadInput);
    EXPECT_EQ(m_auth->Enrol(code, "alice", "SN\n", ALICE_KEY), EnrolResult::BadInput);
    EXPECT_EQ(m_auth->Enrol(code, "bob", "SN", BOB_KEY), EnrolResult::BadCode);  // and used up
    EXPECT_EQ(m_auth->Enrol(code, "alice", "SN", ALICE_KEY), EnrolResult::BadCode);

    const std::string next = m_auth->CreateEnrolmentCode("alice", 60);
    EXPECT_EQ(m_auth->Enrol(next, "alice", "SN-1", ALICE_KEY), EnrolResult::Enrolled);
    EXPECT_EQ(m_auth->Enrol(next, "alice", "SN-1", ALICE_KEY), EnrolResult::BadCode);
    EXPECT_EQ(m_auth->Enrol("not a code", "alice", "SN-1", ALICE_KEY), EnrolResult::BadCode);

    const std::string late = m_auth->CreateEnrolmentCode("alice", 60);
    m_now += 60;
    EXPECT_FALSE(m_auth->EnrolmentCodeValid(late, "alice"));
    EXPECT_EQ(m_auth->Enrol(late, "alice", "SN-2", BOB_KEY), EnrolResult::ExpiredCode);
    EXPECT_EQ(m_auth->FindUser("alice")->serial, "SN-1");
}

TEST_P(AuthenticatorTest, ReEnrolmentReplacesTheKeyAndClearsTheLock) {
    EnrolUser("alice", ALICE_KEY);
    for (int i = 0; i < 5; ++i) Login("alice", ALICE_KEY, false);
    ASSERT_TRUE(m_auth->FindUser("alice")->locked);
    EnrolUser("alice", BOB_KEY);
    EXPECT_EQ(Login("alice", ALICE_KEY), CheckResult::WrongAnswer);
    EXPECT_EQ(Login("alice", BOB_KEY), CheckResult::Accepted);
}

TEST_P(AuthenticatorTest, AdministrationAndSessions) {
    EnrolUser("bob", BOB_KEY);
    EnrolUser("alice", ALICE_KEY);
    const auto users = m_auth->ListUsers();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].user, "alice");
    EXPECT_EQ(users[0].serial, "SN-alice");
    EXPECT_EQ(users[0].createdAt, m_now.load());
    EXPECT_FALSE(m_auth->Unlock("carol"));

    const std::string session = m_auth->StartSession("alice");
    EXPECT_EQ(m_auth->SessionUser(session), "alice");
    EXPECT_EQ(m_auth->SessionUser(session + "0"), std::nullopt);
    const std::string other = m_auth->StartSession("alice");
    m_auth->EndSession(other);
    EXPECT_EQ(m_auth->SessionUser(other), std::nullopt);

    EXPECT_TRUE(m_auth->Remove("alice"));
    EXPECT_FALSE(m_auth->Remove("alice"));
    EXPECT_EQ(m_auth->SessionUser(session), std::nullopt);
    EXPECT_EQ(Login("alice", ALICE_KEY), CheckResult::UnknownUser);

    const std::string old = m_auth->StartSession("bob");
    m_now += m_auth->GetSettings().sessionSeconds;
    EXPECT_EQ(m_auth->SessionUser(old), std::nullopt);
    m_auth->PurgeExpired();
    EXPECT_TRUE(m_db->Run("SELECT digest FROM ordelin_sessions").empty());
}

TEST(InputRules, NamesSerialsAndKeys) {
    using ordelin::server::ValidHexKey;
    using ordelin::server::ValidSerial;
    using ordelin::server::ValidUserName;
    EXPECT_TRUE(ValidUserName("alice"));
    EXPECT_TRUE(ValidUserName("\xE5\xBC\xA0\xE4\xB8\x89"));  // two CJK characters
    EXPECT_TRUE(ValidUserName(std::string(64, 'a')));
    for (const std::string& bad :
         {std::string(), std::string(65, 'a'), std::string("a\nb"), std::string("a\0b", 3),
          std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xE5\xBC")}) {
        EXPECT_FALSE(ValidUserName(bad)) << bad;
    }
    EXPECT_TRUE(ValidSerial("VZ-0001 A"));
    EXPECT_FALSE(ValidSerial(""));
    EXPECT_FALSE(ValidSerial("\xE5\xBC\xA0"));
    EXPECT_TRUE(ValidHexKey(ALICE_KEY));
    EXPECT_TRUE(ValidHexKey(std::string(48, 'f')));
    EXPECT_FALSE(ValidHexKey(std::string(46, 'f')));
    EXPECT_FALSE(ValidHexKey(std::string(47, 'f') + "g"));
}

INSTANTIATE_TEST_SUITE_P(Backends, AuthenticatorTest, ::testing::ValuesIn(server_test::Backends()),
                         [](const auto& testInfo) { return testInfo.param; });

}  // namespace
