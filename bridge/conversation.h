// One native-messaging conversation: each request (a frame's JSON) gets one
// reply. The requests and replies are described in browser/PROTOCOL.md; a
// call and its reply carry the same JSON as a line of `ordelin --script`.
#ifndef ORDELIN_BRIDGE_CONVERSATION_H
#define ORDELIN_BRIDGE_CONVERSATION_H

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/origin_policy.h"
#include "bridge/person_prompt.h"

namespace ordelin::bridge {

// The protocol of browser/PROTOCOL.md this program speaks.
constexpr int PROTOCOL_VERSION = 2;

// The error codes of a failure reply.
namespace error_code {
constexpr const char* ORIGIN_NOT_ALLOWED = "origin_not_allowed";
constexpr const char* VERSION_MISMATCH = "version_mismatch";
constexpr const char* BAD_REQUEST = "bad_request";
constexpr const char* REQUEST_TOO_LARGE = "request_too_large";
constexpr const char* REPLY_TOO_LARGE = "reply_too_large";
constexpr const char* USER_CANCELLED = "user_cancelled";
constexpr const char* DIALOG_UNAVAILABLE = "dialog_unavailable";
constexpr const char* PIN_DIALOG_REQUIRED = "pin_dialog_required";
constexpr const char* INTERNAL = "internal";
}  // namespace error_code

// What one call on the control gave: the reply object of a script line
// ({"call", "result", "messages"[, "stdout"]}), or a failure.
struct CallOutcome {
    nlohmann::ordered_json reply;     // when error is empty
    const char* errorCode = nullptr;  // set on failure: bad_request or internal
    std::string error;
};

// Runs one call, given as the JSON array [NAME, ARG...], on the conversation's one
// control. Supplied by the program, which owns the control.
using CallHandler = std::function<CallOutcome(const nlohmann::json& call)>;

// Computes a site-bound answer for origin (as the browser reported it) on the
// conversation's control: the reply object {"call": "siteAnswer", "result",
// "messages"}, or a failure. pin is UTF-8.
using SiteAnswerHandler = std::function<CallOutcome(
    const std::string& origin, const std::string& challenge, const std::string& pin)>;

// What the conversation works with; the program owns them.
struct ConversationParts {
    CallHandler call;
    SiteAnswerHandler siteAnswer;
    // The person's dialog; null when this program has none (every ask is then
    // dialog_unavailable).
    IPersonPrompt* prompt = nullptr;
    // Hears what an administrator should know (a refused origin, versions
    // that do not fit); never a call's arguments.
    std::function<void(const std::string&)> log;
};

// The major version of "MAJOR.MINOR.PATCH"; -1 when the text has no such form.
int MajorVersion(const std::string& version);

class Conversation {
public:
    Conversation(std::string hostVersion, OriginPolicy policy, ConversationParts parts);

    // The reply to one request's bytes, never longer than MAX_REPLY_BYTES.
    // The request's bytes are wiped: they may hold a PIN.
    std::string Handle(std::string& request);
    // The reply to a request that was too large to read.
    std::string TooLarge(std::size_t declaredSize) const;
    // Calls handed to the control so far.
    std::size_t CallsMade() const { return m_callsMade; }
    // A request was refused for its origin: the program ends after the reply,
    // so a page that may not use the token keeps no program running.
    bool Ended() const { return m_ended; }

private:
    using Reply = nlohmann::ordered_json;
    Reply Dispatch(nlohmann::json& request, const nlohmann::json& id);
    Reply Hello(const nlohmann::json& request, const nlohmann::json& id);
    void Log(const std::string& line) const {
        if (m_parts.log) m_parts.log(line);
    }
    Reply Call(nlohmann::json& request, const nlohmann::json& id, const std::string& origin,
               const OriginRules& rules);
    Reply SiteAnswer(nlohmann::json& request, const nlohmann::json& id, const std::string& origin,
                     const OriginRules& rules);
    Reply Patterns(const nlohmann::json& id) const;

    std::string m_hostVersion;
    OriginPolicy m_policy;
    ConversationParts m_parts;
    std::size_t m_callsMade = 0;
    bool m_ended = false;
};

}  // namespace ordelin::bridge

#endif  // ORDELIN_BRIDGE_CONVERSATION_H
