/*
 * Runs a program as a child with pipes on its standard input and output and exchanges
 * length-prefixed JSON messages with it. The constructor starts the child, Send and Receive carry
 * one frame each, and CloseInput tells the child to finish. RestOfOutput and Wait then collect its
 * remaining output and its exit status. The two pipe ends and the process id are the state the
 * methods share, with -1 marking what is closed or already waited for.
 */
#include "bridge_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/process.h"

namespace ordelin::bridge::test {

// Four bytes of length in the machine's own byte order, then the body. On a little-endian machine
// "{}" is sent as 2, 0, 0, 0 and the two characters.
std::string Frame(const std::string& body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string h(sizeof size, '\0');
    std::memcpy(h.data(), &size, sizeof size);
    return h + body;
}

BridgeProcess::BridgeProcess(const std::vector<std::string>& args,
                             const testsupport::EnvChanges& env, const std::string& errPath) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child must not keep the write end of its own input, or it would never see the input end
    // after CloseInput.
    for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
        posix_spawn_file_actions_addclose(&actions, fd);

    std::vector<std::string> envStrings = testsupport::ChildEnvironment(env);
    std::vector<char*> envp, argv;
    for (std::string& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argsCopy = args;
    for (std::string& s : argsCopy) argv.push_back(s.data());
    argv.push_back(nullptr);

    // argv[0] is used as a path without a search in PATH.
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With a copy of the child's output end left open here, reading would never reach the end of
    // output.
    close(toChild[0]);
    close(fromChild[1]);
    m_in = toChild[1];
    m_out = fromChild[0];
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    // Applies to the whole test process. A write to a child that has gone then fails and SendBytes
    // throws, where the signal would kill the tests.
    signal(SIGPIPE, SIG_IGN);
}

BridgeProcess::~BridgeProcess() {
    CloseInput();
    if (m_out >= 0) close(m_out);
    if (m_pid > 0) Wait(2000);
}

void BridgeProcess::SendBytes(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_in, bytes.data() + done, bytes.size() - done);
        if (n <= 0) throw std::runtime_error("the bridge stopped reading");
        done += static_cast<std::size_t>(n);
    }
}

void BridgeProcess::Send(const nlohmann::json& message) { SendBytes(Frame(message.dump())); }

// One deadline covers all n bytes, however many pieces they arrive in. False means time ran out or
// the output ended.
bool BridgeProcess::ReadExactly(char* to, std::size_t n, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return false;
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        const ssize_t got = read(m_out, to, n);
        if (got <= 0) return false;
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<nlohmann::json> BridgeProcess::Receive(int timeoutMs) {
    std::uint32_t size = 0;
    if (!ReadExactly(reinterpret_cast<char*>(&size), sizeof size, timeoutMs)) return std::nullopt;
    std::string body(size, '\0');
    if (!ReadExactly(body.data(), size, timeoutMs)) return std::nullopt;
    // Parsing without exceptions marks bad JSON as discarded, so the error below can quote the
    // text.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded()) throw std::runtime_error("a reply that is not JSON: " + body);
    return parsed;
}

std::string BridgeProcess::RestOfOutput(int timeoutMs) {
    std::string rest;
    char c;
    while (ReadExactly(&c, 1, timeoutMs)) rest += c;
    return rest;
}

void BridgeProcess::CloseInput() {
    if (m_in >= 0) close(m_in);
    // Makes a second call, such as the destructor's, do nothing.
    m_in = -1;
}

int BridgeProcess::Wait(int timeoutMs) {
    if (m_pid <= 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The child has been reaped, so its id must not be waited for again.
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace ordelin::bridge::test
