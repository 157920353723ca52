/*
 * Answers the bridge's platform questions with direct Linux calls. The functions share no state of
 * their own, but PrepareToServe changes settings of the whole process, so its protection covers a
 * PIN only if it runs before ReadStandardInput takes that PIN in. The registry functions at the
 * end report that there is nothing here.
 */
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "bridge/pinentry_program.h"
#include "bridge/platform.h"

namespace ordelin::bridge {

bool IsWindowsHost() { return false; }

void PrepareToServe() {
    // PINs pass through this process's memory: no core dump, no tracing by
    // the user's other programs.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // A browser or a dialog program that went away shows as a failed write.
    std::signal(SIGPIPE, SIG_IGN);
}

// A read broken off by a signal (EINTR) is started again. A short count is returned as it is, so a
// caller that needs n bytes has to call again.
long ReadStandardInput(char* to, std::size_t n) {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, to, n);
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

std::string DialogText(const std::string& configuredPinentry) {
    const std::string program = PinentryProgram(configuredPinentry);
    if (!program.empty()) return "pinentry " + program;
    if (!configuredPinentry.empty())
        return "none: the policy's pinentry " + configuredPinentry + " cannot be run";
    return "none: install pinentry-gtk2 or pinentry-qt";
}

std::size_t HeapBlockSize(void* block) { return malloc_usable_size(block); }

bool IsAdministrator() { return geteuid() == 0; }

std::string ExecutablePath() {
    char path[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned count.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

std::optional<std::string> Environment(const char* name) {
    const char* v = std::getenv(name);
    // A variable set to nothing gives an empty string; only an unset one gives nullopt.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> MachinePolicyValue() { return std::nullopt; }

const char* MachinePolicyValueName() { return ""; }

std::unique_ptr<IRegistry> MakeSystemRegistry() { return nullptr; }

}  // namespace ordelin::bridge
