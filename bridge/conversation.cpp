/*
 * Answers each JSON request with one JSON reply and decides on the way whether the sending page
 * may reach the token. Handle parses the bytes and gives the object to Dispatch, which checks the
 * id, then the page's origin against the policy, then the request type. Calls and site answers
 * must also get past SettleWithPerson before a handler in m_parts runs. Failures travel back as
 * ordinary replies, so Handle has one place that encodes and bounds them. Between requests only
 * the call count and the ended flag change.
 */
#include "bridge/conversation.h"

#include <utility>

#include "bridge/framing.h"
#include "bridge/person_consent.h"
#include "bridge/prompt_text.h"
#include "crypto/secure_bytes.h"
#include "scripting/call.h"

namespace ordelin::bridge {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The id is null when the request had none that could be used; the reply still carries the field.
OrderedJson Failure(const Json& id, const char* code, const std::string& message) {
    OrderedJson o;
    o["id"] = id;
    o["error"] = {{"code", code}, {"message", message}};
    return o;
}

std::string Encode(const OrderedJson& o) {
    // Only error texts quoting a request's own bad bytes can fail to be UTF-8.
    return o.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Ids are what the extension sent, echoed; only numbers and strings are kept.
Json RequestId(const Json& request) {
    const auto it = request.find("id");
    // Null stands for "no usable id", which Dispatch tests for, so an id given as an object, a
    // boolean or null counts as missing.
    if (it == request.end() || !(it->is_number() || it->is_string())) return nullptr;
    return *it;
}

}  // namespace

int MajorVersion(const std::string& version) {
    const std::size_t dot = version.find('.');
    const std::string major = version.substr(0, dot);
    // Six digits at most, so stoi cannot overflow an int. "12.3.1" gives 12, while "12" (no dot)
    // and ".3" (nothing before it) give -1.
    if (dot == std::string::npos || major.empty() || major.size() > 6 ||
        major.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stoi(major);
}

Conversation::Conversation(std::string hostVersion, OriginPolicy policy, ConversationParts parts)
    : m_hostVersion(std::move(hostVersion)),
      m_policy(std::move(policy)),
      m_parts(std::move(parts)) {}

std::string Conversation::Handle(std::string& request) {
    Json parsed = Json::parse(request, nullptr, false);
    // The parsed tree has its own copies of the strings by now, so the raw bytes can go before any
    // work starts, whatever the parse gave.
    SecureWipe(request.data(), request.size());
    OrderedJson reply;
    Json id = nullptr;
    if (parsed.is_discarded()) {
        reply = Failure(id, error_code::BAD_REQUEST, "the message is not valid JSON");
    } else if (!parsed.is_object()) {
        reply = Failure(id, error_code::BAD_REQUEST, "a request must be a JSON object");
    } else {
        // A copy, not a reference: it must outlive the wiping of parsed below, because the
        // too-large reply still echoes it.
        id = RequestId(parsed);
        reply = Dispatch(parsed, id);
    }
    scripting::WipeJsonStrings(parsed);  // PINs among them

    std::string encoded = Encode(reply);
    if (encoded.size() > MAX_REPLY_BYTES) {
        // The size is taken first because encoded is replaced below and the message needs the old
        // figure. The bound applies to the encoded bytes, escapes included.
        const std::size_t size = encoded.size();
        SecureWipe(encoded.data(), encoded.size());
        encoded = Encode(Failure(id, error_code::REPLY_TOO_LARGE,
                                 "the reply of " + std::to_string(size) +
                                     " bytes is over the browser's bound of " +
                                     std::to_string(MAX_REPLY_BYTES) + " bytes"));
    }
    return encoded;
}

std::string Conversation::TooLarge(std::size_t declaredSize) const {
    // The body was dropped without being parsed, so there is no id to echo and the reply carries
    // null.
    return Encode(Failure(nullptr, error_code::REQUEST_TOO_LARGE,
                          "the request of " + std::to_string(declaredSize) +
                              " bytes is over the bound of " + std::to_string(MAX_REQUEST_BYTES) +
                              " bytes"));
}

Conversation::Reply Conversation::Dispatch(Json& request, const Json& id) {
    // This comes before the origin check, so a request without an id is refused without ending the
    // conversation.
    if (id.is_null())
        return Failure(id, error_code::BAD_REQUEST, "a request needs an \"id\" (a number)");
    const auto type = request.find("type");
    // Only the extension speaks to this program, and it asks for the
    // patterns on its own behalf: no page origin comes with them.
    if (type != request.end() && *type == "patterns") return Patterns(id);
    // The origin comes first: nothing else is looked at for a page that may
    // not use the token.
    const auto origin = request.find("origin");
    if (origin == request.end() || !origin->is_string())
        return Failure(id, error_code::BAD_REQUEST, "a request needs the page's \"origin\"");
    const std::string page = origin->get<std::string>();
    const std::optional<OriginRules> rules = m_policy.RulesFor(page);
    // The page is not told where the list is kept: a user's own file would
    // tell any site the user's home folder.
    if (!rules) {
        // Logged as a JSON string, not as raw text: quotes and control characters come out
        // escaped, so an origin holding a newline cannot start a log line of its own.
        Log("refused the origin " + origin->dump(-1, ' ', false, Json::error_handler_t::replace) +
            ": not in the policy");
        // Only a flag: the refusal below is still returned and can be sent before the program acts
        // on Ended.
        m_ended = true;
        return Failure(id, error_code::ORIGIN_NOT_ALLOWED,
                       "this site (" + page +
                           ") may not use the login token here; ask your administrator to add it "
                           "to the login bridge's allowed sites");
    }
    if (type == request.end() || !type->is_string())
        return Failure(id, error_code::BAD_REQUEST, "a request needs a \"type\"");
    // A reference into request, so the type's text must stay untouched while kind is in use.
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "hello") return Hello(request, id);
    if (kind == "call") return Call(request, id, page, *rules);
    if (kind == "site_answer") return SiteAnswer(request, id, page, *rules);
    return Failure(id, error_code::BAD_REQUEST, "unknown request type \"" + kind + "\"");
}

Conversation::Reply Conversation::Patterns(const Json& id) const {
    OrderedJson o;
    o["id"] = id;
    o["type"] = "patterns";
    o["matches"] = m_policy.MatchPatterns();
    return o;
}

Conversation::Reply Conversation::Hello(const Json& request, const Json& id) {
    // A host version without a valid major gives -1 here. Peers with a negative major are refused
    // below, so in that case no peer can match.
    const int ours = MajorVersion(m_hostVersion);
    std::string versions;
    bool fits = true;
    for (const char* peer : {"library", "extension"}) {
        const auto v = request.find(peer);
        if (v == request.end() || !v->is_string() || MajorVersion(v->get<std::string>()) < 0)
            return Failure(
                id, error_code::BAD_REQUEST,
                std::string("a hello needs the ") + peer + "'s version as \"MAJOR.MINOR.PATCH\"");
        // A mismatch does not stop the loop, so the message can list both peers. With the host at
        // 3.1.0, library 3.0.2 fits and extension 2.9.0 does not, and both are named.
        fits = fits && MajorVersion(v->get<std::string>()) == ours;
        versions += std::string(std::string(peer) == "library" ? "page library " : "extension ") +
                    v->get<std::string>() + ", ";
    }
    if (!fits) {
        Log("versions do not fit: " + versions + "native program " + m_hostVersion);
        return Failure(id, error_code::VERSION_MISMATCH,
                       "the parts of the login bridge do not fit together (" + versions +
                           "native program " + m_hostVersion +
                           "): their first version numbers must match; update the older part");
    }
    OrderedJson o;
    o["id"] = id;
    o["type"] = "hello";
    o["version"] = m_hostVersion;
    o["protocol"] = PROTOCOL_VERSION;
    return o;
}

Conversation::Reply Conversation::Call(Json& request, const Json& id, const std::string& origin,
                                       const OriginRules& rules) {
    const auto line = request.find("call");
    if (line == request.end() || !line->is_array() || line->empty())
        return Failure(id, error_code::BAD_REQUEST,
                       "a call request needs \"call\": [NAME, ARG...]");
    // The call handler gets the array alone, without the page's origin, so an answer that has to
    // be bound to that origin cannot be computed on this path.
    if ((*line)[0] == SITE_ANSWER_CALL)
        return Failure(id, error_code::BAD_REQUEST,
                       "a site-bound answer is a request of its own (\"type\": \"site_answer\")");
    const ConsentOutcome consent = SettleWithPerson(origin, rules, *line, m_parts.prompt);
    if (consent.errorCode != nullptr) return Failure(id, consent.errorCode, consent.message);
    // Counted after consent and before the call runs: a refused request does not count, a call
    // that fails does.
    ++m_callsMade;
    CallOutcome outcome = m_parts.call(*line);
    if (outcome.errorCode != nullptr) return Failure(id, outcome.errorCode, outcome.error);
    OrderedJson o;
    o["id"] = id;
    // The handler's fields follow the id in their own order, since both objects are ordered.
    for (auto& item : outcome.reply.items()) o[item.key()] = std::move(item.value());
    return o;
}

Conversation::Reply Conversation::SiteAnswer(Json& request, const Json& id,
                                             const std::string& origin, const OriginRules& rules) {
    const auto challenge = request.find("challenge");
    const auto pin = request.find("pin");
    if (challenge == request.end() || !challenge->is_string() || pin == request.end() ||
        !(pin->is_string() || pin->is_null()))
        return Failure(id, error_code::BAD_REQUEST,
                       "a site_answer request needs \"challenge\" (text) and \"pin\" (text or "
                       "null)");
    // As a call, so the person's part is settled by the same rules.
    Json line = Json::array({SITE_ANSWER_CALL, *challenge, std::move(*pin)});
    // The PIN now lives in line, moved out of request, so Handle's wiping of the request no longer
    // reaches it. Each return from here on has to wipe line first.
    const ConsentOutcome consent = SettleWithPerson(origin, rules, line, m_parts.prompt);
    if (consent.errorCode != nullptr) {
        scripting::WipeJsonStrings(line);
        return Failure(id, consent.errorCode, consent.message);
    }
    ++m_callsMade;
    // The origin is the one the policy accepted. Both get_ref calls throw on anything but a
    // string, so a PIN sent as null must have become text in line during SettleWithPerson.
    CallOutcome outcome = m_parts.siteAnswer(origin, line[1].get_ref<const std::string&>(),
                                             line[2].get_ref<const std::string&>());
    // Done before the outcome is looked at, so success and failure are both covered.
    scripting::WipeJsonStrings(line);
    if (outcome.errorCode != nullptr) return Failure(id, outcome.errorCode, outcome.error);
    OrderedJson o;
    o["id"] = id;
    for (auto& item : outcome.reply.items()) o[item.key()] = std::move(item.value());
    return o;
}

}  // namespace ordelin::bridge
