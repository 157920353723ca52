// Runs a child program the way a user's shell would, and collects what it wrote.
#ifndef ORDELIN_TESTS_SUPPORT_PROCESS_H
#define ORDELIN_TESTS_SUPPORT_PROCESS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ordelin::testsupport {

struct ProcessResult {
    int exitCode = -1;  // -1 when the child did not exit normally (or never started)
    int signal = 0;     // the signal that ended it, 0 otherwise
    std::string out;
    std::string err;
};

// Changes to this process's environment for the child: a value of nullopt
// removes the variable.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with the changes made, as "NAME=value" strings
// for a child's envp.
std::vector<std::string> ChildEnvironment(const EnvChanges& env);

// Runs argv[0] (a path, not searched for) with these arguments and this text on
// its standard input, and waits for it. Its output goes through files, so a
// chatty child cannot block on a full pipe.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const EnvChanges& env = {});

}  // namespace ordelin::testsupport

#endif  // ORDELIN_TESTS_SUPPORT_PROCESS_H
