// Shared pieces of the software token's tests: a private store per test, the
// library loaded by name as the control loads it, and a runner for vzkey.
#ifndef ORDELIN_TESTS_SOFTTOKEN_TEST_SUPPORT_H
#define ORDELIN_TESTS_SOFTTOKEN_TEST_SUPPORT_H

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "keydev/vz_hard_api.h"
#include "softtoken/result_codes.h"
#include "softtoken/store.h"
#include "softtoken/token.h"

namespace softtoken_test {

namespace fs = std::filesystem;
using namespace ordelin::softtoken;

// The entry points, bound by name from the library found through the
// loader's search (the test program's rpath points at the build's bin/).
struct Library {
    void* module = nullptr;
#define VZ_TEST_MEMBER(name, ret, params) PFN_##name name = nullptr;
    VZ_ENTRY_POINTS(VZ_TEST_MEMBER)
#undef VZ_TEST_MEMBER

    static const Library& Get() {
        static const Library library = [] {
            Library lib;
            lib.module = dlopen("libVZ_HARD_API.so", RTLD_NOW | RTLD_LOCAL);
            if (lib.module == nullptr) return lib;
#define VZ_TEST_BIND(name, ret, params) \
    lib.name = reinterpret_cast<PFN_##name>(dlsym(lib.module, #name));
            VZ_ENTRY_POINTS(VZ_TEST_BIND)
#undef VZ_TEST_BIND
            return lib;
        }();
        return library;
    }
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "softtoken-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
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
        ASSERT_FALSE(m_dir.path().empty());
        m_storeDir = m_dir.path() + "/store";
        setenv("VZ_STORE", m_storeDir.c_str(), 1);
        unsetenv("VZ_FAULTS");
        unsetenv("VZ_TRACE");
        ASSERT_NE(lib().module, nullptr) << dlerror();
    }
    void TearDown() override {
        unsetenv("VZ_FAULTS");
        unsetenv("VZ_TRACE");
    }

    static const Library& lib() { return Library::Get(); }
    Store store() const { return Store(m_storeDir); }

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
        ASSERT_EQ(store().Put(slot, *image, true), StoreStatus::Ok);
    }

    TokenImage ReadImage(int slot) const {
        SlotContent content = store().Read(slot);
        EXPECT_EQ(content.state, SlotState::Valid);
        return content.image;
    }

    KeyHandle Connect(int slot) {
        KeyHandle handle = 0;
        EXPECT_EQ(lib().VZConnectDev(slot, &handle), 0) << "slot " << slot;
        return handle;
    }

    TempDir m_dir;
    std::string m_storeDir;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a program with these arguments and captures its output and exit status.
inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& scratchDir) {
    const std::string outPath = scratchDir + "/run.out";
    const std::string errPath = scratchDir + "/run.err";
    RunResult result;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    return result;
}

}  // namespace softtoken_test

#endif
