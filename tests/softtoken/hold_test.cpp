// A connection that checks a PIN or changes a file holds its token until it
// disconnects: other connections wait and then fail busy, a PIN check and
// the change that depends on it cannot interleave with another process, and
// a holder that dies leaves the token as it was before its changes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "test_support.h"

namespace softtoken_test {
namespace {

using HoldTest = StoreTest;

constexpr int32_t NAME_FILE = 20;
constexpr int32_t KEY_FILE = 21;
constexpr int32_t DATA_FILE = 23;
constexpr uint32_t KEY_LENGTH = 24;

// Runs body in n children at once and returns their exit statuses (-1 for a
// child that did not exit normally).
template <typename Body>
std::vector<int> RunChildren(int n, Body body) {
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(body(i));
        pids.push_back(pid);
    }
    std::vector<int> statuses;
    for (pid_t pid : pids) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            statuses.push_back(-1);
            continue;
        }
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

// The library calls of an enrolment, in the control's order: PIN, remove
// both old files, then the name and the key. 0 when every call succeeded.
int Enrol(const Library& lib, const std::string& name, const ordelin::SecureBytes& key) {
    KeyHandle h = 0;
    if (lib.VZConnectDev(0, &h) != 0) return 1;
    int rc = 0;
    auto step = [&](int32_t result) {
        if (rc == 0 && result != 0) rc = 2;
        return rc == 0;
    };
    if (step(lib.VZVerifyUserPin(h, "1234"))) {
        for (int32_t file : {NAME_FILE, KEY_FILE}) {
            int32_t exists = 2;
            if (step(lib.VZHasFileExist(h, file, &exists)) && exists == 1)
                step(lib.VZDeleteFile(h, file));
        }
        const auto length = static_cast<uint32_t>(name.size());
        step(lib.VZCreateFile(h, NAME_FILE, 0, 0, 0, length)) &&
            step(lib.VZWriteFile(h, NAME_FILE, reinterpret_cast<const uint8_t*>(name.data()),
                                 length)) &&
            step(lib.VZCreateFile(h, KEY_FILE, 0, 0, 0, KEY_LENGTH)) &&
            step(lib.VZWriteFile(h, KEY_FILE, key.data(), KEY_LENGTH));
    }
    lib.VZDisconnectDev(h);
    return rc;
}

// The calls of a user data save: no PIN, the old block goes first.
int SaveData(const Library& lib, const std::string& data) {
    KeyHandle h = 0;
    if (lib.VZConnectDev(0, &h) != 0) return 1;
    int rc = 0;
    int32_t exists = 2;
    if (lib.VZHasFileExist(h, DATA_FILE, &exists) != 0) rc = 3;
    if (rc == 0 && exists == 1 && lib.VZDeleteFile(h, DATA_FILE) != 0) rc = 4;
    const auto length = static_cast<uint32_t>(data.size());
    if (rc == 0 && lib.VZCreateFile(h, DATA_FILE, 0, 0, 0, length) != 0) rc = 6;
    if (rc == 0 &&
        lib.VZWriteFile(h, DATA_FILE, reinterpret_cast<const uint8_t*>(data.data()), length) != 0)
        rc = 5;
    lib.VZDisconnectDev(h);
    return rc;
}

ordelin::SecureBytes KeyOf(int caller) { return ordelin::SecureBytes(KEY_LENGTH, 0x40 + caller); }
std::string NameOf(int caller) { return "caller-" + std::to_string(caller); }
// Long enough to take several writes' time, and different in every byte.
std::string DataOf(int caller, int round) {
    return std::string(700, static_cast<char>('a' + caller)) + "/" + std::to_string(round) + "/" +
           std::string(700, static_cast<char>('A' + caller));
}

std::string Text(const ordelin::SecureBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST_F(HoldTest, OfTwoPinChangesFromTheSameOldPinExactlyOneWins) {
    TokenSpec spec;
    spec.maxTries = 0;
    for (int round = 0; round < 10; ++round) {
        MakeToken(0, spec);
        const std::vector<int> results = RunChildren(2, [&](int i) {
            KeyHandle h = 0;
            if (Lib().VZConnectDev(0, &h) != 0) return 100;
            const int32_t rc = Lib().VZChangeUserPin(h, "1234", i == 0 ? "1111" : "2222");
            Lib().VZDisconnectDev(h);
            return rc;
        });
        const int winners = (results[0] == 0) + (results[1] == 0);
        ASSERT_EQ(winners, 1) << "round " << round << ": " << results[0] << ", " << results[1];
        const int loser = results[0] == 0 ? results[1] : results[0];
        EXPECT_EQ(loser, VZ_E_WRONG_PIN) << "the loser's old PIN is no longer the PIN";
        const std::string winning = results[0] == 0 ? "1111" : "2222";
        const KeyHandle h = Connect(0);
        EXPECT_EQ(Lib().VZVerifyUserPin(h, winning.c_str()), 0) << "the winner's PIN stands";
        Lib().VZDisconnectDev(h);
    }
}

TEST_F(HoldTest, EightProcessesEnrollingAndSavingLeaveOneCallersWholeState) {
    MakeToken(0);
    constexpr int PROCESSES = 8;
    constexpr int ROUNDS = 12;
    int reportedOk = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::vector<int> enrolled = RunChildren(
            PROCESSES, [&](int caller) { return Enrol(Lib(), NameOf(caller), KeyOf(caller)); });
        const std::vector<int> saved = RunChildren(
            PROCESSES, [&](int caller) { return SaveData(Lib(), DataOf(caller, round)); });

        const TokenImage image = ReadImage(0);
        ASSERT_TRUE(image.files.count(NAME_FILE) && image.files.count(KEY_FILE)) << round;
        const std::string name = Text(image.files.at(NAME_FILE));
        int owner = -1;
        for (int c = 0; c < PROCESSES; ++c)
            if (name == NameOf(c)) owner = c;
        ASSERT_GE(owner, 0) << "round " << round << ": name '" << name << "'";
        EXPECT_EQ(image.files.at(KEY_FILE), KeyOf(owner))
            << "round " << round << ": " << name << " with another's key";
        EXPECT_EQ(enrolled[owner], 0) << "the token holds the enrolment of a caller told it failed";

        ASSERT_TRUE(image.files.count(DATA_FILE)) << round;
        const std::string data = Text(image.files.at(DATA_FILE));
        bool whole = false;
        for (int c = 0; c < PROCESSES; ++c)
            if (data == DataOf(c, round)) whole = saved[c] == 0;
        EXPECT_TRUE(whole) << "round " << round << ": file 23 is no successful caller's block";
        for (int rc : enrolled) reportedOk += rc == 0;
        for (int rc : saved) reportedOk += rc == 0;
    }
    // Waiting callers get their turn within the bounded wait.
    EXPECT_GE(reportedOk, PROCESSES * ROUNDS) << "most calls succeed";
    RecordProperty("rounds", ROUNDS);
    RecordProperty("reported_successes", reportedOk);
}

TEST_F(HoldTest, EnrolmentKilledAtAnyMomentNeverLeavesAZeroKey) {
    MakeToken(0);
    std::set<std::string> namesSeen;
    const auto enrolForever = [&] {
        for (int i = 0;; ++i) Enrol(Lib(), NameOf(i % 50), KeyOf(i % 50));
    };
    // The next connection finds the token as a whole enrolment left it.
    const auto inspect = [&](int kills) {
        const KeyHandle h = Connect(0);
        int32_t hasName = 2, hasKey = 2;
        ASSERT_EQ(Lib().VZHasFileExist(h, NAME_FILE, &hasName), 0);
        ASSERT_EQ(Lib().VZHasFileExist(h, KEY_FILE, &hasKey), 0);
        ASSERT_EQ(hasName, hasKey) << "kill " << kills << ": a name without a key or the reverse";
        if (hasKey == 1) {
            uint8_t key[KEY_LENGTH];
            uint32_t length = KEY_LENGTH;
            ASSERT_EQ(Lib().VZReadFile(h, KEY_FILE, key, &length), 0);
            ASSERT_EQ(length, KEY_LENGTH);
            char name[64] = {};
            uint32_t nameLength = sizeof name - 1;
            ASSERT_EQ(Lib().VZReadFile(h, NAME_FILE, reinterpret_cast<uint8_t*>(name), &nameLength),
                      0);
            const std::string text(name, nameLength);
            ASSERT_EQ(text.rfind("caller-", 0), 0u) << text;
            const int caller = std::stoi(text.substr(7));
            ASSERT_EQ(ordelin::SecureBytes(key, key + KEY_LENGTH), KeyOf(caller))
                << "kill " << kills << ": the key is not the one enrolled with the name";
            namesSeen.insert(text);
        }
        ASSERT_EQ(Lib().VZDisconnectDev(h), 0);
    };
    // At least 3 s, each kill 5 ms and up to 60 ms more (2 s at the widest) into
    // the work, and on until some enrolment was seen whole.
    const KillPlan plan{std::chrono::milliseconds(3000), 5000, 60000, 2000000, 777};
    const auto sawAnEnrolment = [&] { return !namesSeen.empty(); };
    ASSERT_NO_FATAL_FAILURE(KillAtAnyMoment(plan, enrolForever, inspect, sawAnEnrolment));
    EXPECT_GE(namesSeen.size(), 1u) << "enrolments did complete between kills";
}

TEST_F(HoldTest, RollbackKeepsTheTriesADeadHolderSpent) {
    MakeToken(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        KeyHandle h = 0;
        Lib().VZConnectDev(0, &h);
        Lib().VZVerifyUserPin(h, "wrong");
        Lib().VZCreateFile(h, 40, 0, 0, 0, 8);
        _exit(0);  // ends without disconnecting
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const TokenImage image = ReadImage(0);
    EXPECT_EQ(image.files.count(40), 0u) << "the dead holder's change is undone";
    EXPECT_EQ(image.userPin.triesLeft, 5u) << "the try it spent stays spent";
}

TEST_F(HoldTest, AHeldTokenMakesOthersWaitThenFailBusyButStillCounts) {
    MakeToken(0);
    const KeyHandle holder = Connect(0);
    ASSERT_EQ(Lib().VZCreateFile(holder, 30, 0, 0, 0, 4), 0);

    // The trace says why the answer was no: busy, and for how long it waited.
    const std::string trace = m_dir.Path() + "/trace.log";
    const std::vector<int> results = RunChildren(1, [&](int) {
        setenv("VZ_TRACE", trace.c_str(), 1);
        KeyHandle h = 0;
        // The scan and reads still see the token, as it was last kept.
        if (Lib().VZConnectDev(0, &h) != 0) return 100;
        int32_t exists = 2;
        if (Lib().VZHasFileExist(h, 30, &exists) != 0 || exists != 0) return 101;
        const auto start = std::chrono::steady_clock::now();
        const int32_t rc = Lib().VZVerifyUserPin(h, "1234");
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited < std::chrono::seconds(3) || waited > std::chrono::seconds(20)) return 102;
        Lib().VZDisconnectDev(h);
        return rc;
    });
    EXPECT_EQ(results[0], VZ_E_BUSY);
    EXPECT_EQ(ReadImage(0).userPin.triesLeft, 6u) << "a busy answer spends no try";
    const std::string lines = ReadFile(trace);
    const size_t busy = lines.find(" VZVerifyUserPin ");
    ASSERT_NE(busy, std::string::npos) << lines;
    const std::string line = lines.substr(busy, lines.find('\n', busy) - busy);
    EXPECT_NE(line.find(" busy_ms=5"), std::string::npos) << line;
    EXPECT_NE(line.find("token-0.lock: in use by another connection"), std::string::npos) << line;
    EXPECT_NE(line.find(" rc=16"), std::string::npos) << line;

    // Once the holder disconnects, its change stays and the token is free.
    ASSERT_EQ(Lib().VZDisconnectDev(holder), 0);
    const std::vector<int> after = RunChildren(1, [&](int) {
        KeyHandle h = 0;
        if (Lib().VZConnectDev(0, &h) != 0) return 100;
        const int32_t rc = Lib().VZVerifyUserPin(h, "1234");
        Lib().VZDisconnectDev(h);
        return rc;
    });
    EXPECT_EQ(after[0], 0);
    EXPECT_EQ(ReadImage(0).files.count(30), 1u);
}

TEST_F(HoldTest, ThreadsOfOneProcessTakeTurns) {
    MakeToken(0);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                KeyHandle h = 0;
                if (Lib().VZConnectDev(0, &h) != 0) ++failures;
                const int32_t id = 100 * t + i;
                if (Lib().VZCreateFile(h, id, 0, 0, 0, 1) != 0) ++failures;
                if (Lib().VZVerifyUserPin(h, "1234") != 0) ++failures;
                Lib().VZDisconnectDev(h);
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ReadImage(0).files.size(), 20u);
}

}  // namespace
}  // namespace softtoken_test
