// Shared pieces of the software token's tests: a private store per test and
// the library loaded by name as the control loads it.
#ifndef ORDELIN_TESTS_SOFTTOKEN_TEST_SUPPORT_H
#define ORDELIN_TESTS_SOFTTOKEN_TEST_SUPPORT_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "keydev/vz_hard_api.h"
#include "softtoken/result_codes.h"
#include "softtoken/store.h"
#include "softtoken/token.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace softtoken_test {

namespace fs = std::filesystem;
using namespace ordelin::softtoken;
using ordelin::testsupport::ProcessResult;
using ordelin::testsupport::ReadFile;
using ordelin::testsupport::RunProcess;
using ordelin::testsupport::TempDir;

// The entry points, bound by name from the library found through the
// loader's search (the test program's rpath points at the build's bin/).
struct Library {
    void* module = nullptr;
#define VZ_TEST_MEMBER(name, ret, params) PFN_##name name = nullptr;
    VZ_ENTRY_POINTS(VZ_TEST_MEMBER)
#undef VZ_TEST_MEMBER

    static const Library& Get() {
        static const Library LIBRARY = [] {
            Library lib;
            lib.module = dlopen("libVZ_HARD_API.so", RTLD_NOW | RTLD_LOCAL);
            if (lib.module == nullptr) return lib;
#define VZ_TEST_BIND(name, ret, params) \
    lib.name = reinterpret_cast<PFN_##name>(dlsym(lib.module, #name));
            VZ_ENTRY_POINTS(VZ_TEST_BIND)
#undef VZ_TEST_BIND
            return lib;
        }();
        return LIBRARY;
    }
};

struct TokenSpec {
    std::string serial = "SN-TEST";
    std::string pin = "1234";
    std::optional<std::string> soPin = std::string("87654321");
    uint32_t maxTries = DEFAULT_MAX_TRIES;
    uint32_t capacity = DEFAULT_CAPACITY;
};

// A fixture whose test owns a fresh store, named by VZ_STORE, and no fault or
// trace setting.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_dir.Path().empty());
        m_storeDir = m_dir.Path() + "/store";
        setenv("VZ_STORE", m_storeDir.c_str(), 1);
        unsetenv("VZ_FAULTS");
        unsetenv("VZ_TRACE");
        ASSERT_NE(Lib().module, nullptr) << dlerror();
    }
    void TearDown() override {
        unsetenv("VZ_FAULTS");
        unsetenv("VZ_TRACE");
    }

    static const Library& Lib() { return Library::Get(); }
    Store OpenStore() const { return Store(m_storeDir); }

    void MakeToken(int slot, const TokenSpec& spec = {}) {
        TokenParams params;
        params.serial = spec.serial;
        params.userPin = spec.pin;
        params.soPin = spec.soPin;
        params.maxTries = spec.maxTries;
        params.capacity = spec.capacity;
        params.kdfIterations = MIN_KDF_ITERATIONS;  // the PIN rules, not the hash, are tested here
        std::optional<TokenImage> image = NewToken(params);
        ASSERT_TRUE(image.has_value());
        ASSERT_EQ(OpenStore().Put(slot, *image, true), StoreStatus::Ok);
    }

    TokenImage ReadImage(int slot) const {
        SlotContent content = OpenStore().Read(slot);
        EXPECT_EQ(content.state, SlotState::Valid);
        return content.image;
    }

    // vzkey on this test's store, as a user runs it.
    ProcessResult Vzkey(std::vector<std::string> args) const {
        args.insert(args.begin(), {"--store", m_storeDir});
        args.insert(args.begin(), SOFTTOKEN_VZKEY);
        return RunProcess(args);
    }

    KeyHandle Connect(int slot) {
        KeyHandle handle = 0;
        EXPECT_EQ(Lib().VZConnectDev(slot, &handle), 0) << "slot " << slot;
        return handle;
    }

    TempDir m_dir{"softtoken-test"};
    std::string m_storeDir;
};

// A kill-at-any-moment run: a child doing some work without end is killed at a
// random moment, again and again, and the test looks at what each kill left.
struct KillPlan {
    std::chrono::milliseconds least;  // the shortest run
    uint32_t delayUs;                 // each kill comes after this much
    uint32_t windowUs;                // and a random part of this much more
    uint32_t widestWindowUs;          // the window's bound as it widens
    std::mt19937::result_type seed;
};

// At least plan.least and 21 kills, and on until progressed() says the work
// was seen to get somewhere (90 s at most). A loaded machine gets more time,
// not a failure: while nothing has progressed the window widens by a quarter a
// kill, so the kills still land inside the work and not only before it.
// inspect(kills) checks what each kill left; a fatal failure in it ends the
// run, so call this under ASSERT_NO_FATAL_FAILURE. The kills and the window
// at the end go into the test's properties.
inline void KillAtAnyMoment(const KillPlan& plan, const std::function<void()>& work,
                            const std::function<void(int kills)>& inspect,
                            const std::function<bool()>& progressed) {
    std::mt19937 random(plan.seed);
    const auto start = std::chrono::steady_clock::now();
    const auto least = start + plan.least;
    const auto giveUp = start + std::chrono::seconds(90);
    uint32_t windowUs = plan.windowUs;
    int kills = 0;
    for (auto now = start; now < giveUp; now = std::chrono::steady_clock::now()) {
        if (now >= least && kills > 20 && progressed()) break;
        if (!progressed() && kills > 0) windowUs = std::min(windowUs * 5 / 4, plan.widestWindowUs);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            work();
            _exit(0);
        }
        usleep(plan.delayUs + random() % windowUs);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ++kills;
        inspect(kills);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(kills, 20);
    ::testing::Test::RecordProperty("kills", kills);
    ::testing::Test::RecordProperty("kill_window_us", static_cast<int>(windowUs));
}

}  // namespace softtoken_test

#endif
