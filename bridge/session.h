// One native-messaging conversation: each request (a frame's JSON) gets one
// reply. The requests and replies are described in browser/PROTOCOL.md; a
// call and its reply carry the same JSON as a line of `ordelin --script`.
#ifndef ORDELIN_BRIDGE_SESSION_H
#define ORDELIN_BRIDGE_SESSION_H

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/origin_policy.h"

namespace ordelin::bridge {

// The protocol of browser/PROTOCOL.md this program speaks.
constexpr int PROTOCOL_VERSION = 1;

// The error codes of a failure reply.
namespace error_code {
constexpr const char* ORIGIN_NOT_ALLOWED = "origin_not_allowed";
constexpr const char* VERSION_MISMATCH = "version_mismatch";
constexpr const char* BAD_REQUEST = "bad_request";
constexpr const char* REQUEST_TOO_LARGE = "request_too_large";
constexpr const char* REPLY_TOO_LARGE = "reply_too_large";
constexpr const char* INTERNAL = "internal";
}  // namespace error_code

// What one call on the control gave: the reply object of a script line
// ({"call", "result", "messages"[, "stdout"]}), or a failure.
struct CallOutcome {
    nlohmann::ordered_json reply;     // when error is empty
    const char* errorCode = nullptr;  // set on failure: bad_request or internal
    std::string error;
};

// Runs one call, given as the JSON array [NAME, ARG...], on the session's one
// control. Supplied by the program, which owns the control.
using CallHandler = std::function<CallOutcome(const nlohmann::json& call)>;

// The major version of "MAJOR.MINOR.PATCH"; -1 when the text has no such form.
int MajorVersion(const std::string& version);

class Session {
public:
    // log, when given, hears what an administrator should know (a refused
    // origin, versions that do not fit); never a call's arguments.
    Session(std::string hostVersion, OriginPolicy policy, CallHandler call,
            std::function<void(const std::string&)> log = {});

    // The reply to one request's bytes, never longer than MAX_REPLY_BYTES.
    // The request's bytes are wiped: they may hold a PIN.
    std::string Handle(std::string& request);
    // The reply to a request that was too large to read.
    std::string TooLarge(std::size_t declaredSize) const;
    // Calls handed to the control so far.
    std::size_t CallsMade() const { return m_callsMade; }

private:
    using Reply = nlohmann::ordered_json;
    Reply Dispatch(nlohmann::json& request, const nlohmann::json& id);
    Reply Hello(const nlohmann::json& request, const nlohmann::json& id);
    void Log(const std::string& line) const {
        if (m_log) m_log(line);
    }
    Reply Call(const nlohmann::json& request, const nlohmann::json& id);

    std::string m_hostVersion;
    OriginPolicy m_policy;
    CallHandler m_call;
    std::function<void(const std::string&)> m_log;
    std::size_t m_callsMade = 0;
};

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_SESSION_H
