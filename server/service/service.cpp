/*
 * Answers the HTTP requests of the login service. Handle charges the client's rate limit, lets
 * Dispatch pick a method from ROUTES and adds the common headers; the method checks the JSON body,
 * asks the Authenticator and turns its result into a status and a short error code. The token
 * buckets are the state this code guards itself, under a mutex in RateLimiter, so requests may run
 * on several threads. Observe is called separately, once an exchange is over, to count and log it.
 */
#include "server/service/service.h"

#include <arpa/inet.h>

#include <algorithm>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "server/database.h"

namespace ordelin::server {
namespace {

using nlohmann::json;

// Longer values are refused in Login before they reach the Authenticator.
constexpr std::size_t MAX_CHALLENGE_CHARS = 256;
constexpr std::size_t MAX_ANSWER_CHARS = 1024;
constexpr std::size_t SITE_ANSWER_DIGITS = 64;
constexpr char HSTS[] = "max-age=31536000";

HttpResponse Reply(int status, const json& body) {
    HttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in an echoed name cannot reach here: names are checked first.
    response.body = body.dump();
    return response;
}

// Every refusal with a JSON body has this shape: a fixed code for programs and a sentence for
// people.
HttpResponse Fail(int status, const std::string& error, const std::string& message) {
    return Reply(status, json{{"error", error}, {"message", message}});
}

// The body as a JSON object, or the 4xx answer that refuses it. Only application/json is
// taken: a form or text post, which a foreign page can send without asking, is refused.
std::optional<json> ReadObject(const HttpRequest& request, HttpResponse& refusal) {
    // Compares just the start, so a parameter may follow, as in application/json; charset=utf-8.
    if (request.Header("content-type").rfind("application/json", 0) != 0) {
        refusal = Fail(415, "unsupported_media_type", "send application/json");
        return std::nullopt;
    }
    // The false argument makes the parser return a discarded value for malformed text instead of
    // throwing. A well-formed array or number is refused as well, since the callers look fields up
    // by name.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        refusal = Fail(400, "bad_json", "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// The named string fields of body in order, or the 400 answer for the first that is missing
// or not a string.
std::optional<std::vector<std::string>> ReadFields(const json& body,
                                                   std::initializer_list<const char*> names,
                                                   HttpResponse& refusal) {
    // Values come back in the order of names, and callers index them by that position. Fields that
    // were not asked for are ignored.
    std::vector<std::string> values;
    for (const char* name : names) {
        const auto it = body.find(name);
        if (it == body.end() || !it->is_string()) {
            refusal = Fail(400, "bad_request", std::string("missing or non-string field: ") + name);
            return std::nullopt;
        }
        values.push_back(it->get<std::string>());
    }
    return values;
}

// An optional string field: nothing when absent; the 400 answer when it is not a string.
std::optional<std::string> OptionalField(const json& body, const char* name, bool& bad) {
    const auto it = body.find(name);
    if (it == body.end()) return std::nullopt;
    // A JSON null counts as present but not a string. The flag is set here and never cleared, so
    // Login can pass the same one to two calls and test it once.
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Walks the parts between semicolons and returns the first match: for the name sid, the header
// "a=1; sid=xyz" gives xyz. The equals sign is part of the comparison, so sid2=abc does not match.
// An empty value is returned as an empty string, not as absent.
std::optional<std::string> CookieValue(const HttpRequest& request, const std::string& name) {
    const std::string& header = request.Header("cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        const std::size_t first = part.find_first_not_of(' ');
        if (first != std::string::npos) part.erase(0, first);
        if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
        pos = end + 1;
    }
    return std::nullopt;
}

// True for an empty text too, so the caller has to check the length as well.
bool IsHex(const std::string& text) {
    return text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

constexpr char BAD_NAME[] = "user: 1-64 bytes of UTF-8, no control characters";

}  // namespace

// --- Rate limits ---

RateLimiter::RateLimiter(double perSecond, double burst) : m_perSecond(perSecond), m_burst(burst) {}

// Brings the key's bucket up to date and returns it. The caller must hold m_mutex for as long as
// it uses the reference, because another call may change or erase the bucket.
RateLimiter::Bucket& RateLimiter::Refilled(const std::string& key, TimePoint now) {
    // Buckets that have filled up again carry no state worth keeping.
    if (m_buckets.size() > 10000) {
        // Dropping a full bucket changes nothing for its client, since a new one starts full. With
        // 20 tokens a second and a burst of 60, an empty bucket can go after 3 seconds.
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            const double seconds = std::chrono::duration<double>(now - it->second.last).count();
            it = it->second.tokens + seconds * m_perSecond >= m_burst ? m_buckets.erase(it)
                                                                      : std::next(it);
        }
    }
    // A key not seen before starts with the whole burst.
    auto [it, inserted] = m_buckets.try_emplace(key, Bucket{m_burst, now});
    Bucket& bucket = it->second;
    if (!inserted) {
        const double seconds = std::chrono::duration<double>(now - bucket.last).count();
        // At 20 a second, half a second adds 10 tokens, up to the burst. Callers read the clock
        // before they take the lock, so now may lie slightly before last; the max keeps that from
        // taking tokens away.
        bucket.tokens = std::min(m_burst, bucket.tokens + std::max(0.0, seconds) * m_perSecond);
        bucket.last = now;
    }
    return bucket;
}

bool RateLimiter::Allow(const std::string& key, TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Bucket& bucket = Refilled(key, now);
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

// Looks without taking. Login asks this before it checks an answer and calls Allow only after a
// wrong one, so successful logins cost nothing.
bool RateLimiter::HasRoom(const std::string& key, TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Refilled(key, now).tokens >= 1;
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// --- The service ---

const Service::Route Service::ROUTES[] = {
    {"GET", "/api/health", &Service::Health},  {"POST", "/api/enrol/check", &Service::CheckCode},
    {"POST", "/api/enrol", &Service::Enrol},   {"POST", "/api/challenge", &Service::Challenge},
    {"POST", "/api/login", &Service::Login},   {"GET", "/api/session", &Service::CurrentSession},
    {"POST", "/api/logout", &Service::Logout},
};

// The members after m_options read from it and not from the parameter, which has been moved from,
// so m_options must be declared before them. The failure limiters get a rate of one token per
// failureRefillSeconds, for example 1/60 a second for 60, so that option must be above zero.
Service::Service(Authenticator& auth, ServiceOptions options, Log& log, Metrics& metrics)
    : m_auth(auth),
      m_options(std::move(options)),
      m_log(log),
      m_metrics(metrics),
      m_files(m_options.examplesDir),
      m_requests(m_options.requestsPerSecond, m_options.burst),
      m_clientFailures(1 / m_options.failureRefillSeconds, m_options.failureBurstPerClient),
      m_userFailures(1 / m_options.failureRefillSeconds, m_options.failureBurstPerUser) {}

// Also handed to HttpServer by Serve, so errors the server raises itself look like those of the
// service. A status without a case keeps its number but gets the code internal.
HttpResponse Service::ErrorAnswer(int status) {
    switch (status) {
        case 400:
            return Fail(400, "bad_request", "malformed request");
        case 404:
            return Fail(404, "not_found", "no such resource");
        case 405:
            return Fail(405, "method_not_allowed", "method not allowed here");
        case 411:
            return Fail(411, "length_required", "send the body with a Content-Length");
        case 413:
            return Fail(413, "too_large", "the request is too large");
        case 431:
            return Fail(431, "headers_too_large", "the request's header is too large");
        case 503:
            return Fail(503, "unavailable", "the database cannot be reached");
        default:
            return Fail(status, "internal", "the server could not complete the request");
    }
}

// Turns exceptions into answers, so a failing handler costs one request. The exception's text goes
// to the log, while the client sees just the general message.
HttpResponse Service::Handle(const HttpRequest& request) {
    HttpResponse response;
    const std::string path = request.Path();
    // Charged before any parsing or database work, and for files as well as API calls.
    if (!m_requests.Allow(request.client, std::chrono::steady_clock::now())) {
        response = Fail(429, "rate_limited", "too many requests from this address");
        response.headers.emplace_back("Retry-After", "1");
    } else {
        try {
            response = Dispatch(request);
        } catch (const DatabaseError& e) {
            m_log.Write(LogLevel::Error, "database", {{"error", e.what()}, {"path", path}});
            response = ErrorAnswer(503);
        } catch (const std::exception& e) {
            m_log.Write(LogLevel::Error, "failure", {{"error", e.what()}, {"path", path}});
            response = ErrorAnswer(500);
        }
    }
    // Added after the answer is settled, so refusals and errors carry these headers too.
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    // API answers can hold a challenge or a session cookie, which no cache should keep.
    if (path.rfind("/api/", 0) == 0) response.headers.emplace_back("Cache-Control", "no-store");
    // Browsers ignore this header when it comes over plain HTTP, so it is sent on TLS requests
    // alone.
    if (request.tls) response.headers.emplace_back("Strict-Transport-Security", HSTS);
    return response;
}

HttpResponse Service::Dispatch(const HttpRequest& request) {
    const std::string path = request.Path();
    // Tells a wrong method from an unknown path: GET /api/login answers 405, GET /api/nothing 404.
    // The search goes on after a method mismatch, since a later row could hold the same path with
    // another method.
    bool pathKnown = false;
    for (const Route& route : ROUTES) {
        if (path != route.path) continue;
        pathKnown = true;
        if (request.method == route.method) return (this->*route.handler)(request);
    }
    if (pathKnown) return ErrorAnswer(405);
    // Outside /api/ just GET is served, from the examples folder; a POST there falls through to
    // 404.
    if (path.rfind("/api/", 0) != 0 && request.method == "GET") return File(request);
    return ErrorAnswer(404);
}

void Service::Observe(const HttpExchange& exchange) {
    m_metrics.CountRequest(exchange.status, exchange.seconds);
    char ms[32];
    // Milliseconds with two decimals: 0.01234 s is logged as 12.34.
    std::snprintf(ms, sizeof ms, "%.2f", exchange.seconds * 1000);
    m_log.Write(LogLevel::Info, "request",
                {{"method", exchange.method},
                 {"path", exchange.path},
                 {"status", std::to_string(exchange.status)},
                 {"ms", ms},
                 {"client", exchange.client}});
}

void Service::Audit(LogLevel level, const std::string& event, const LogFields& fields) {
    m_log.Write(level, event, fields);
}

HttpResponse Service::Health(const HttpRequest&) {
    m_auth.CheckHealth();  // a DatabaseError answers 503
    return Reply(200, json{{"ok", true}});
}

HttpResponse Service::CheckCode(const HttpRequest& request) {
    // The pattern of the handlers that take a body: a helper that returns nothing has filled in
    // refusal, which is then the answer.
    HttpResponse refusal;
    const auto body = ReadObject(request, refusal);
    if (!body) return refusal;
    const auto fields = ReadFields(*body, {"user", "code"}, refusal);
    if (!fields) return refusal;
    const std::string& user = (*fields)[0];
    if (!m_auth.EnrolmentCodeValid((*fields)[1], user)) {
        // The name is logged as it was sent, since it may not be a valid one; Log escapes what
        // would break the line.
        Audit(LogLevel::Notice, "code",
              {{"result", "refused"}, {"user", user}, {"client", request.client}});
        return Fail(403, "bad_code", "no live enrolment code for this user");
    }
    return Reply(200, json{{"ok", true}});
}

HttpResponse Service::Enrol(const HttpRequest& request) {
    HttpResponse refusal;
    const auto body = ReadObject(request, refusal);
    if (!body) return refusal;
    const auto fields = ReadFields(*body, {"user", "code", "serial", "key"}, refusal);
    if (!fields) return refusal;
    const std::string& user = (*fields)[0];
    const std::string& serial = (*fields)[2];
    // Positions follow the list given to ReadFields: user, code, serial, key. The key goes to the
    // Authenticator and into no log line or answer.
    switch (m_auth.Enrol((*fields)[1], user, serial, (*fields)[3])) {
        case EnrolResult::Enrolled: {
            // Dereferencing relies on Enrolled being returned just for a name that NormalUserName
            // accepts.
            const std::string name = *NormalUserName(user);
            Audit(LogLevel::Notice, "code",
                  {{"result", "used"}, {"user", name}, {"client", request.client}});
            Audit(LogLevel::Notice, "enrol",
                  {{"user", name}, {"serial", serial}, {"client", request.client}});
            return Reply(200, json{{"ok", true}, {"user", name}});
        }
        case EnrolResult::BadInput:
            return Fail(400, "bad_request",
                        "user: 1-64 bytes of UTF-8; serial: 1-64 printable characters; key: 48 "
                        "hex digits");
        case EnrolResult::BadCode:
            Audit(LogLevel::Notice, "code",
                  {{"result", "refused"}, {"user", user}, {"client", request.client}});
            return Fail(403, "bad_code", "no live enrolment code for this user");
        case EnrolResult::ExpiredCode:
            Audit(LogLevel::Notice, "code",
                  {{"result", "expired"}, {"user", user}, {"client", request.client}});
            return Fail(403, "expired_code", "the enrolment code has expired");
    }
    // Reached only if the result has no case above.
    return ErrorAnswer(500);
}

HttpResponse Service::Challenge(const HttpRequest& request) {
    HttpResponse refusal;
    const auto body = ReadObject(request, refusal);
    if (!body) return refusal;
    const auto fields = ReadFields(*body, {"user"}, refusal);
    if (!fields) return refusal;
    // Checks the form of the name, not whether such a user exists; the handler itself makes no
    // difference between known and unknown names.
    const auto user = NormalUserName((*fields)[0]);
    if (!user) return Fail(400, "bad_request", BAD_NAME);
    return Reply(200, json{{"challenge", m_auth.IssueChallenge(*user)},
                           {"expiresIn", m_auth.GetSettings().challengeSeconds}});
}

// Checks run from cheap to costly: the shape of the body, the kind of answer this server takes,
// the failure limits and last the Authenticator. A refusal before that last step leaves the user's
// failure buckets as they were.
HttpResponse Service::Login(const HttpRequest& request) {
    HttpResponse refusal;
    const auto body = ReadObject(request, refusal);
    if (!body) return refusal;
    const auto fields = ReadFields(*body, {"user", "challenge"}, refusal);
    if (!fields) return refusal;
    bool bad = false;
    const auto answer = OptionalField(*body, "answer", bad);
    const auto siteAnswer = OptionalField(*body, "siteAnswer", bad);
    // Equal means both fields are there or neither is; exactly one has to be given.
    if (bad || answer.has_value() == siteAnswer.has_value()) {
        return Fail(400, "bad_request", "give one string field: answer or siteAnswer");
    }
    const auto user = NormalUserName((*fields)[0]);
    const std::string& challenge = (*fields)[1];
    if (!user || challenge.size() > MAX_CHALLENGE_CHARS ||
        (answer && answer->size() > MAX_ANSWER_CHARS)) {
        return Fail(400, "bad_request", "user, challenge or answer out of range");
    }
    Proof proof;
    if (siteAnswer) {
        if (m_auth.GetSettings().origins.empty()) {
            return Fail(400, "site_answer_not_configured",
                        "this server takes no site-bound answers (no --origin)");
        }
        // The length test comes with IsHex because IsHex would accept an empty text.
        if (siteAnswer->size() != SITE_ANSWER_DIGITS || !IsHex(*siteAnswer)) {
            return Fail(400, "bad_request", "siteAnswer: 64 hex digits");
        }
        proof = {Proof::Kind::Site, *siteAnswer};
    } else {
        if (m_options.requireSiteAnswer) {
            return Fail(400, "site_answer_required",
                        "this server takes only site-bound answers (siteAnswer)");
        }
        proof = {Proof::Kind::Plain, *answer};
    }

    // One reading of the clock serves both the look at the failure buckets and the charge after a
    // wrong answer.
    const auto now = std::chrono::steady_clock::now();
    // Failures are kept per user and address together, so failures from one address do not
    // throttle the same user at another. A valid name holds no control character, so the line
    // break cannot be part of it and two different pairs cannot give one key.
    const std::string userKey = *user + '\n' + request.client;
    // Asked before CheckAnswer, so a throttled attempt is not checked at all, even if its answer
    // is right.
    if (!m_clientFailures.HasRoom(request.client, now) || !m_userFailures.HasRoom(userKey, now)) {
        m_metrics.CountLogin(LoginMetric::Throttled);
        Audit(LogLevel::Warning, "login",
              {{"result", "throttled"}, {"user", *user}, {"client", request.client}});
        HttpResponse response = Fail(429, "throttled", "too many failed logins; wait a while");
        // The cast drops any fraction and the added second makes up for it: 2.5 gives 3 and 60
        // gives 61, by when one token is back.
        response.headers.emplace_back(
            "Retry-After", std::to_string(static_cast<int>(m_options.failureRefillSeconds) + 1));
        return response;
    }

    const LoginOutcome outcome = m_auth.CheckAnswer(*user, challenge, proof);
    const char* reason = ToString(outcome.result);
    // Position 0 is the user, 1 the client and 2 the reason; the accepted and locked lines leave
    // the reason out.
    const LogFields who = {{"user", *user}, {"client", request.client}, {"reason", reason}};
    switch (outcome.result) {
        case CheckResult::Accepted: {
            m_metrics.CountLogin(LoginMetric::Accepted);
            Audit(LogLevel::Notice, "login", {{"result", "accepted"}, who[0], who[1]});
            HttpResponse response =
                Reply(200, json{{"ok", true}, {"result", "accepted"}, {"user", *user}});
            // The session token travels in the cookie alone; neither the body nor the audit line
            // holds it.
            response.headers.emplace_back(
                "Set-Cookie",
                SessionCookie(outcome.sessionToken, m_auth.GetSettings().sessionSeconds));
            return response;
        }
        case CheckResult::Locked:
            m_metrics.CountLogin(LoginMetric::Locked);
            Audit(LogLevel::Notice, "login", {{"result", "locked"}, who[0], who[1]});
            return Fail(423, "locked", "the user is locked; an administrator unlocks");
        case CheckResult::WrongAnswer:
        case CheckResult::UnknownUser:
            // Only these two results use up failure tokens. Both give the client the same answer,
            // so it cannot tell an unknown name from a wrong answer; the log's reason can.
            m_clientFailures.Allow(request.client, now);
            m_userFailures.Allow(userKey, now);
            m_metrics.CountLogin(LoginMetric::Failed);
            Audit(LogLevel::Notice, "login", {{"result", "failed"}, who[0], who[1], who[2]});
            return Fail(401, "login_failed", "login refused");
        case CheckResult::UnknownChallenge:
        case CheckResult::ExpiredChallenge:
            m_metrics.CountLogin(LoginMetric::Failed);
            Audit(LogLevel::Notice, "login", {{"result", "failed"}, who[0], who[1], who[2]});
            // No failure token is taken for a stale challenge. The reason becomes the error code
            // here, so a client can see that it should fetch a new challenge and try again.
            return Fail(401, reason, "login refused: ask for a new challenge");
    }
    return ErrorAnswer(500);
}

// HttpOnly hides the cookie from scripts, and SameSite=Strict keeps browsers from sending it with
// requests that start on another site. Login and Logout both build it here, because a browser
// replaces a cookie only when name and path match.
std::string Service::SessionCookie(const std::string& token, std::int64_t seconds) const {
    std::string cookie = std::string(SESSION_COOKIE) + "=" + token +
                         "; Path=/; Max-Age=" + std::to_string(seconds) +
                         "; HttpOnly; SameSite=Strict";
    if (m_options.secureCookie) cookie += "; Secure";
    return cookie;
}

HttpResponse Service::CurrentSession(const HttpRequest& request) {
    const auto token = CookieValue(request, SESSION_COOKIE);
    // A missing cookie and a token without a live session end in the same 401.
    const auto user = token ? m_auth.SessionUser(*token) : std::nullopt;
    if (!user) return Fail(401, "no_session", "not logged in");
    return Reply(200, json{{"user", *user}});
}

HttpResponse Service::Logout(const HttpRequest& request) {
    // Without a cookie there is nothing to end, but the answer is still 200, so logging out twice
    // does no harm.
    if (const auto token = CookieValue(request, SESSION_COOKIE)) m_auth.EndSession(*token);
    HttpResponse response = Reply(200, json{{"ok", true}});
    // Max-Age=0 makes the browser drop the cookie at once.
    response.headers.emplace_back("Set-Cookie", SessionCookie("", 0));
    return response;
}

// Dispatch sends just GET requests outside /api/ here. A path that m_files does not find gets the
// same JSON 404 as an unknown API path.
HttpResponse Service::File(const HttpRequest& request) {
    const auto file = m_files.Find(request.Path());
    if (!file) return ErrorAnswer(404);
    HttpResponse response;
    response.headers.emplace_back("Content-Type", file->contentType);
    response.body = file->body;
    return response;
}

}  // namespace ordelin::server
