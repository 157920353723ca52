// The service's log: one line per request and one per audit event on stderr, each line
// starting with a syslog level prefix (<3> error ... <6> info) that journald turns into the
// entry's priority. Callers pass only what may be kept: never a key, code, answer,
// challenge or session token.
#ifndef ORDELIN_SERVER_SERVICE_LOG_H
#define ORDELIN_SERVER_SERVICE_LOG_H

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ordelin::server {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6 };
enum class LogFormat { Text, Json };

// name=value pairs of one line, in order.
using LogFields = std::vector<std::pair<std::string, std::string>>;

class Log {
public:
    explicit Log(LogFormat format = LogFormat::Text, std::FILE* out = stderr)
        : m_format(format), m_out(out) {}

    // event: "request", "login", "enrol", ... Text: <5>login result=failed user="bob" ...
    // JSON: <5>{"level":"notice","event":"login","result":"failed","user":"bob",...}
    void Write(LogLevel level, const std::string& event, const LogFields& fields);

    // The line Write would print, without the trailing newline.
    std::string Format(LogLevel level, const std::string& event, const LogFields& fields) const;

private:
    LogFormat m_format;
    std::FILE* m_out;
    std::mutex m_mutex;
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_LOG_H
