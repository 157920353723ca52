// The built ordelin-bridge as a browser runs it: a child process spoken to
// over pipes, one frame at a time.
#ifndef ORDELIN_TESTS_BRIDGE_BRIDGE_PROCESS_H
#define ORDELIN_TESTS_BRIDGE_BRIDGE_PROCESS_H

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace ordelin::bridge::test {

class BridgeProcess {
public:
    // Starts the program with args; env changes this process's environment
    // for the child (nullopt removes a variable). Standard error goes to
    // errPath.
    BridgeProcess(const std::vector<std::string>& args, const testsupport::EnvChanges& env,
                  const std::string& errPath);
    ~BridgeProcess();
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    void SendBytes(const std::string& bytes);
    void Send(const nlohmann::json& message);
    // The next reply, or nullopt when none came within timeoutMs or the
    // output ended.
    std::optional<nlohmann::json> Receive(int timeoutMs = 10000);
    // Whatever the program still writes before it ends its output.
    std::string RestOfOutput(int timeoutMs = 10000);
    // Closes its input, as a browser does when the port is closed.
    void CloseInput();
    // Waits for the program to end; its exit status, or -1 when it did not
    // exit normally within timeoutMs (it is killed then).
    int Wait(int timeoutMs = 10000);
    pid_t Pid() const { return m_pid; }

private:
    bool ReadExactly(char* to, std::size_t n, int timeoutMs);

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

std::string Frame(const std::string& body);

}  // namespace ordelin::bridge::test

#endif  // ORDELIN_TESTS_BRIDGE_BRIDGE_PROCESS_H
