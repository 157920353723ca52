#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/files.h"

extern char** environ;

namespace ordelin::testsupport {

namespace {

// posix_spawn's file actions, released on every path.
class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&m_actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&m_actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &m_actions; }

private:
    posix_spawn_file_actions_t m_actions;
};

}  // namespace

std::vector<std::string> ChildEnvironment(const EnvChanges& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value)
            vars[name] = *value;
        else
            vars.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const EnvChanges& env) {
    ProcessResult result;
    if (argv.empty()) {
        result.err = "no program to run";
        return result;
    }
    TempDir io("ordelin-run");
    const std::string in = io.File("in"), out = io.File("out"), err = io.File("err");
    WriteFile(in, input);

    std::vector<std::string> envStrings = ChildEnvironment(env);
    std::vector<std::string> argStrings = argv;
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argStrings) args.push_back(s.data());
    args.push_back(nullptr);

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.Get(), 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(actions.Get(), 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], actions.Get(), nullptr, args.data(), envp.data());
    if (rc != 0) {
        result.err = "cannot start " + argv[0] + ": " + std::strerror(rc);
        return result;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
}

}  // namespace ordelin::testsupport
