#include <sys/prctl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "bridge/platform.h"

namespace ordelin::bridge {

bool IsWindowsHost() { return false; }

void PrepareToServe() {
    // PINs pass through this process's memory: no core dump, no tracing by
    // the user's other programs.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

std::string ExecutablePath() {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

std::optional<std::string> Environment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> MachinePolicyValue() { return std::nullopt; }

const char* MachinePolicyValueName() { return ""; }

std::unique_ptr<IRegistry> MakeSystemRegistry() { return nullptr; }

}  // namespace ordelin::bridge
