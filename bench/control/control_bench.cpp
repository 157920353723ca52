// Cost of the control's token calls on the software token, and how much of it
// is the control's own work rather than the key device library's.
//
//   SoftToken:   the real library, each entry point timed by a thin shim; the
//                counter "control_pct" is the share of the call spent outside
//                the library (scan loop, checks, triple DES, hex, strings, and
//                the shim itself, so it errs high).
//   NullLibrary: a library whose entry points answer at once with a fixed
//                token; what is left is the control's own work alone.
//   OneCall:     one call as a page's script makes it from a fresh process,
//                `ordelin METHOD ARG...`: start, library load, scan, the call
//                and its synced writes. Web3DesCrypt against WebKeyExist in
//                the same run shows what the PIN check itself costs. The
//                store is under TMPDIR (else /tmp): put it on the disk to
//                measure. ORDELIN_BENCH_HOST names another ordelin to time
//                (another build's, with its own software token beside it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/control/run_summary.h"
#include "control/ordelin_ctrl.h"
#include "keydev/module_loader.h"
#include "keydev/vz_hard_api.h"

extern char** environ;

namespace {

using namespace ordelin;
using Clock = std::chrono::steady_clock;

const char PIN[] = "1234";
const char CHALLENGE[] = "5A3C9E01B7F24D68";  // a server challenge: 16 characters

// --- Timing shims over the real library ---------------------------------------

Clock::duration timeInLibrary{};

template <typename Pfn>
struct Timed;
template <typename R, typename... A>
struct Timed<R (*)(A...)> {
    template <R (**Real)(A...)>
    static R Call(A... a) {
        const auto t0 = Clock::now();
        R r = (*Real)(a...);
        timeInLibrary += Clock::now() - t0;
        return r;
    }
};

#define ORDELIN_BENCH_REAL(name, ret, params) PFN_##name g_real_##name = nullptr;
VZ_ENTRY_POINTS(ORDELIN_BENCH_REAL)
#undef ORDELIN_BENCH_REAL

// Opens the library the normal way and hands out timed entry points.
class TimingLoader : public keydev::IModuleLoader {
public:
    TimingLoader() : m_system(keydev::MakeSystemModuleLoader()) {}
    void* Open(const char* bareName) override { return m_system->Open(bareName); }
    void* Symbol(void* module, const char* name) override {
#define ORDELIN_BENCH_SHIM(fn, ret, params)                                                \
    if (std::strcmp(name, #fn) == 0) {                                                     \
        g_real_##fn = reinterpret_cast<PFN_##fn>(m_system->Symbol(module, name));          \
        return g_real_##fn ? reinterpret_cast<void*>(&Timed<PFN_##fn>::Call<&g_real_##fn>) \
                           : nullptr;                                                      \
    }
        VZ_ENTRY_POINTS(ORDELIN_BENCH_SHIM)
#undef ORDELIN_BENCH_SHIM
        return nullptr;
    }
    void Release(void* module) override { m_system->Release(module); }

private:
    std::unique_ptr<keydev::IModuleLoader> m_system;
};

// --- A library that costs nothing ---------------------------------------------

// One enrolled token at slot 0, answering from memory.
namespace null_lib {
const uint8_t KEY[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
int32_t VZConnectDev(int32_t slot, KeyHandle* h) { return slot == 0 ? (*h = 1, 0) : 1; }
int32_t VZDisconnectDev(KeyHandle) { return 0; }
int32_t VZErase(KeyHandle) { return 1; }
int32_t VZCheckStructure(KeyHandle) { return 0; }
int32_t VZCreateFile(KeyHandle, VZFileId, uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }
int32_t VZWriteFile(KeyHandle, VZFileId, const uint8_t*, uint32_t) { return 1; }
int32_t VZReadFile(KeyHandle, VZFileId file, uint8_t* buffer, uint32_t* length) {
    if (file != 21) return 1;
    if (buffer == nullptr)
        *length = sizeof KEY;
    else
        std::memcpy(buffer, KEY, sizeof KEY);
    return 0;
}
int32_t VZDeleteFile(KeyHandle, VZFileId) { return 1; }
int32_t VZHasFileExist(KeyHandle, VZFileId file, int32_t* exists) {
    return *exists = (file == 21), 0;
}
int32_t VZVerifyUserPin(KeyHandle, const char*) { return 0; }
int32_t VZChangeUserPin(KeyHandle, const char*, const char*) { return 1; }
int32_t VZReWriteUserPin(KeyHandle, const char*) { return 1; }
int32_t VZVerifySOPin(KeyHandle, const char*) { return 1; }
int32_t VZChangeSOPin(KeyHandle, const char*, const char*) { return 1; }
int32_t VZGetSerial(KeyHandle, char*, uint32_t*) { return 1; }
int32_t VZGetTotalSize(KeyHandle, uint32_t*) { return 1; }
int32_t VZGetFreeSize(KeyHandle, uint32_t*) { return 1; }
int32_t VZSetLogType(int32_t) { return 0; }
}  // namespace null_lib

class NullLoader : public keydev::IModuleLoader {
public:
    void* Open(const char*) override { return this; }
    void* Symbol(void*, const char* name) override {
#define ORDELIN_BENCH_NULL(fn, ret, params) \
    if (std::strcmp(name, #fn) == 0) return reinterpret_cast<void*>(&null_lib::fn);
        VZ_ENTRY_POINTS(ORDELIN_BENCH_NULL)
#undef ORDELIN_BENCH_NULL
        return nullptr;
    }
    void Release(void*) override {}
};

// --- The control on a software token in a temporary store ---------------------

class SilentBox : public IMessageBox {
public:
    void Show(const std::string&, const std::string&, bool) override { ++shown; }
    int shown = 0;
};

// Runs argv to its end with standard output into *out (or /dev/null); true
// when it exits 0.
bool Spawn(const std::vector<std::string>& argv, std::string* out) {
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& s : copy) args.push_back(s.data());
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out && pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (out) {
        close(pipeFds[1]);
        out->clear();
        char chunk[256];
        ssize_t n = 0;
        while (rc == 0 && (n = read(pipeFds[0], chunk, sizeof chunk)) > 0) out->append(chunk, n);
        close(pipeFds[0]);
    }
    int status = 0;
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

void Run(const std::vector<std::string>& argv) {
    // Quiet: vzkey's "created" line would break the table.
    if (!Spawn(argv, nullptr)) throw std::runtime_error("failed: " + argv[0]);
}

// A store with one token at slot 0, enrolled through the control; removed at exit.
class Store {
public:
    Store() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "ordelin-bench-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        setenv("VZ_STORE", m_dir.c_str(), 1);
        unsetenv("VZ_FAULTS");
        unsetenv("VZ_TRACE");
        Run({ORDELIN_VZKEY_PATH, "init", "0", "--serial", "BENCH-0001", "--pin", PIN});
    }
    ~Store() {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

private:
    std::string m_dir;
};

Store& TheStore() {
    static Store store;
    return store;
}

struct Hosted {
    explicit Hosted(keydev::IModuleLoader& loader) {
        ControlPlatform p;
        p.messageBox = &box;
        p.moduleLoader = &loader;
        control = std::make_unique<COrdelinCtrl>(p);
        control->WebShowInternalMsg(0);
    }
    SilentBox box;
    std::unique_ptr<COrdelinCtrl> control;
};

// Every run's per-call times, for the summary (the median of the measured runs).
std::vector<bench::RunSample> cryptSoftRuns, existSoftRuns, cryptNullRuns, existNullRuns,
    cryptOneCallRuns, existOneCallRuns;

template <typename F>
void Measure(benchmark::State& state, F call, std::vector<bench::RunSample>* runs,
             bool splitOutside) {
    timeInLibrary = {};
    const auto t0 = Clock::now();
    for (auto _ : state) call();
    const double total = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    const double inLib = std::chrono::duration<double, std::nano>(timeInLibrary).count();
    const double n = static_cast<double>(state.iterations());
    bench::RunSample sample;
    sample.iterations = static_cast<std::int64_t>(state.iterations());
    sample.perCallNs = total / n;
    if (splitOutside) {
        sample.outsideNs = (total - inLib) / n;
        state.counters["control_pct"] = 100.0 * (total - inLib) / total;
    }
    runs->push_back(sample);
}

void Web3DesCryptSoftToken(benchmark::State& state) {
    TheStore();
    TimingLoader loader;
    Hosted h(loader);
    if (h.control->WebRegisterKey("bench", PIN, 0, "").size() != 48) {
        state.SkipWithError("enrolment on the software token failed");
        return;
    }
    Measure(
        state,
        [&] {
            std::string answer = h.control->Web3DesCrypt(CHALLENGE, PIN);
            if (answer.size() != 48) state.SkipWithError("Web3DesCrypt failed");
            benchmark::DoNotOptimize(answer);
        },
        &cryptSoftRuns, true);
}

void WebKeyExistSoftToken(benchmark::State& state) {
    TheStore();
    TimingLoader loader;
    Hosted h(loader);
    Measure(
        state,
        [&] {
            if (h.control->WebKeyExist() != 1)
                state.SkipWithError("WebKeyExist did not see one token");
        },
        &existSoftRuns, true);
}

void Web3DesCryptNullLibrary(benchmark::State& state) {
    NullLoader loader;
    Hosted h(loader);
    Measure(
        state,
        [&] {
            std::string answer = h.control->Web3DesCrypt(CHALLENGE, PIN);
            if (answer.size() != 48) state.SkipWithError("Web3DesCrypt failed");
            benchmark::DoNotOptimize(answer);
        },
        &cryptNullRuns, false);
}

void WebKeyExistNullLibrary(benchmark::State& state) {
    NullLoader loader;
    Hosted h(loader);
    Measure(
        state,
        [&] {
            if (h.control->WebKeyExist() != 1)
                state.SkipWithError("WebKeyExist did not see one token");
        },
        &existNullRuns, false);
}

std::string Host() {
    const char* host = std::getenv("ORDELIN_BENCH_HOST");
    return host && *host ? host : ORDELIN_HOST_PATH;
}

// Enrolled once, through the host under test, before the first timed call.
bool EnrolledByHost() {
    static const bool ENROLLED = [] {
        std::string key;
        return Spawn({Host(), "WebRegisterKey", "bench", PIN, "false", ""}, &key) &&
               key.size() >= 48;
    }();
    return ENROLLED;
}

void Web3DesCryptOneCall(benchmark::State& state) {
    TheStore();
    if (!EnrolledByHost()) {
        state.SkipWithError("enrolment through ordelin failed");
        return;
    }
    const std::vector<std::string> argv = {Host(), "Web3DesCrypt", CHALLENGE, PIN};
    std::string answer;
    Measure(
        state,
        [&] {
            if (!Spawn(argv, &answer) || answer.size() < 48)
                state.SkipWithError("ordelin Web3DesCrypt failed");
        },
        &cryptOneCallRuns, false);
}

void WebKeyExistOneCall(benchmark::State& state) {
    TheStore();
    const std::vector<std::string> argv = {Host(), "WebKeyExist"};
    std::string count;
    Measure(
        state,
        [&] {
            if (!Spawn(argv, &count) || count.rfind("1", 0) != 0)
                state.SkipWithError("ordelin WebKeyExist did not see one token");
        },
        &existOneCallRuns, false);
}

BENCHMARK(Web3DesCryptSoftToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(WebKeyExistSoftToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(Web3DesCryptNullLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(WebKeyExistNullLibrary)->Unit(benchmark::kMicrosecond);
BENCHMARK(Web3DesCryptOneCall)->Unit(benchmark::kMillisecond);
BENCHMARK(WebKeyExistOneCall)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    auto us = [](double ns) { return ns / 1000.0; };
    const auto cryptSoft = bench::MedianOfMeasuredRuns(cryptSoftRuns);
    const auto cryptNull = bench::MedianOfMeasuredRuns(cryptNullRuns);
    const auto existSoft = bench::MedianOfMeasuredRuns(existSoftRuns);
    const auto existNull = bench::MedianOfMeasuredRuns(existNullRuns);
    std::printf("\nMedians of the measured runs:\n");
    if (cryptSoft) {
        std::printf(
            "Web3DesCrypt on the software token: %.1f us a call; outside the library %.2f us "
            "(%.2f%%)",
            us(cryptSoft->perCallNs), us(cryptSoft->outsideNs),
            100.0 * cryptSoft->outsideNs / cryptSoft->perCallNs);
        if (cryptNull)
            std::printf("; the control alone on a null library %.2f us (%.2f%%)",
                        us(cryptNull->perCallNs),
                        100.0 * cryptNull->perCallNs / cryptSoft->perCallNs);
        std::printf("\n");
    }
    if (existSoft) {
        std::printf(
            "WebKeyExist on the software token: %.1f us a call; outside the library %.2f us "
            "(%.2f%%)",
            us(existSoft->perCallNs), us(existSoft->outsideNs),
            100.0 * existSoft->outsideNs / existSoft->perCallNs);
        if (existNull) std::printf("; on a null library %.2f us", us(existNull->perCallNs));
        std::printf("\n");
    }
    const auto cryptOne = bench::MedianOfMeasuredRuns(cryptOneCallRuns);
    const auto existOne = bench::MedianOfMeasuredRuns(existOneCallRuns);
    if (cryptOne && existOne)
        std::printf("One call each (%s): Web3DesCrypt %.2f ms, WebKeyExist %.2f ms, ratio %.2f\n",
                    Host().c_str(), us(cryptOne->perCallNs) / 1000.0,
                    us(existOne->perCallNs) / 1000.0, cryptOne->perCallNs / existOne->perCallNs);
    return 0;
}
