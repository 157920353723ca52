#include "server/service/service.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <algorithm>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "server/database.h"

namespace ordelin::server {
namespace {

using nlohmann::json;

void Reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

void Fail(httplib::Response& res, int status, const std::string& error,
          const std::string& message) {
    Reply(res, status, json{{"error", error}, {"message", message}});
}

// The body as a JSON object of string fields, or nothing after answering 4xx.
std::optional<json> ReadObject(const httplib::Request& req, httplib::Response& res) {
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) {
        Fail(res, 415, "unsupported_media_type", "send application/json");
        return std::nullopt;
    }
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        Fail(res, 400, "bad_json", "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// A required string field, or nothing after answering 400.
std::optional<std::string> Field(const json& body, const char* name, httplib::Response& res) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_string()) {
        Fail(res, 400, "bad_request", std::string("missing or non-string field: ") + name);
        return std::nullopt;
    }
    return it->get<std::string>();
}

std::optional<std::string> CookieValue(const httplib::Request& req, const std::string& name) {
    const std::string header = req.get_header_value("Cookie");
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

int StatusOf(CheckResult result) {
    switch (result) {
        case CheckResult::Accepted:
            return 200;
        case CheckResult::Locked:
            return 423;
        default:
            return 401;
    }
}

}  // namespace

RateLimiter::RateLimiter(double perSecond, double burst) : m_perSecond(perSecond), m_burst(burst) {}

bool RateLimiter::Allow(const std::string& client, TimePoint now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Buckets that have filled up again carry no state worth keeping.
    if (m_buckets.size() > 10000) {
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            const double seconds = std::chrono::duration<double>(now - it->second.last).count();
            it = it->second.tokens + seconds * m_perSecond >= m_burst ? m_buckets.erase(it)
                                                                      : std::next(it);
        }
    }
    auto [it, inserted] = m_buckets.try_emplace(client, Bucket{m_burst, now});
    Bucket& bucket = it->second;
    if (!inserted) {
        const double seconds = std::chrono::duration<double>(now - bucket.last).count();
        bucket.tokens = std::min(m_burst, bucket.tokens + std::max(0.0, seconds) * m_perSecond);
        bucket.last = now;
    }
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
}

bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

void InstallRoutes(httplib::Server& server, Authenticator& auth, const ServiceOptions& options,
                   RateLimiter& limiter) {
    server.set_payload_max_length(options.maxBodyBytes);
    // Small JSON answers: waiting to coalesce them only adds latency.
    server.set_tcp_nodelay(true);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"X-Frame-Options", "DENY"},
                                {"Referrer-Policy", "no-referrer"}});
    if (!options.examplesDir.empty()) server.set_mount_point("/", options.examplesDir);

    server.set_pre_routing_handler([&limiter](const httplib::Request& req, httplib::Response& res) {
        if (!limiter.Allow(req.remote_addr, std::chrono::steady_clock::now())) {
            res.set_header("Retry-After", "1");
            Fail(res, 429, "rate_limited", "too many requests from this address");
            return httplib::Server::HandlerResponse::Handled;
        }
        // The size limit holds for bodies of a declared length; a chunked body would be
        // read whole before any handler saw it. Pages send a length.
        if (req.has_header("Transfer-Encoding")) {
            res.set_header("Connection", "close");
            Fail(res, 411, "length_required", "send the body with a Content-Length");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.rfind("/api/", 0) == 0) res.set_header("Cache-Control", "no-store");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Errors the library answers itself (unknown path, body too large, malformed request)
    // get a JSON body like every other error.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            const char* error = "bad_request";
            const char* message = "malformed request";
            if (res.status == 413) {
                error = "too_large";
                message = "the request is too large";
            } else if (res.status == 404) {
                error = "not_found";
                message = "no such resource";
            } else if (res.status == 405) {
                error = "method_not_allowed";
                message = "method not allowed here";
            } else if (res.status >= 500) {
                error = "internal";
                message = "the server could not complete the request";
            }
            Fail(res, res.status, error, message);
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                std::cerr << "ordelin-server: request failed: " << e.what() << '\n';
            } catch (...) {
                std::cerr << "ordelin-server: request failed\n";
            }
            Fail(res, 500, "internal", "the server could not complete the request");
        });

    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
        Reply(res, 200, json{{"ok", true}});
    });

    server.Post("/api/enrol/check", [&auth](const httplib::Request& req, httplib::Response& res) {
        auto body = ReadObject(req, res);
        if (!body) return;
        auto user = Field(*body, "user", res);
        if (!user) return;
        auto code = Field(*body, "code", res);
        if (!code) return;
        if (!auth.EnrolmentCodeValid(*code, *user)) {
            Fail(res, 403, "bad_code", "no live enrolment code for this user");
            return;
        }
        Reply(res, 200, json{{"ok", true}});
    });

    server.Post("/api/enrol", [&auth](const httplib::Request& req, httplib::Response& res) {
        auto body = ReadObject(req, res);
        if (!body) return;
        auto user = Field(*body, "user", res);
        if (!user) return;
        auto code = Field(*body, "code", res);
        if (!code) return;
        auto serial = Field(*body, "serial", res);
        if (!serial) return;
        auto key = Field(*body, "key", res);
        if (!key) return;
        switch (auth.Enrol(*code, *user, *serial, *key)) {
            case EnrolResult::Enrolled:
                Reply(res, 200, json{{"ok", true}, {"user", *user}});
                return;
            case EnrolResult::BadInput:
                Fail(res, 400, "bad_request",
                     "user: 1-64 bytes of UTF-8; serial: 1-64 printable characters; key: 48 hex "
                     "digits");
                return;
            case EnrolResult::BadCode:
                Fail(res, 403, "bad_code", "no live enrolment code for this user");
                return;
            case EnrolResult::ExpiredCode:
                Fail(res, 403, "expired_code", "the enrolment code has expired");
                return;
        }
    });

    server.Post("/api/challenge", [&auth](const httplib::Request& req, httplib::Response& res) {
        auto body = ReadObject(req, res);
        if (!body) return;
        auto user = Field(*body, "user", res);
        if (!user) return;
        if (!ValidUserName(*user)) {
            Fail(res, 400, "bad_request", "user: 1-64 bytes of UTF-8, no control characters");
            return;
        }
        Reply(res, 200,
              json{{"challenge", auth.IssueChallenge(*user)},
                   {"expiresIn", auth.GetSettings().challengeSeconds}});
    });

    const bool secure = options.secureCookie;
    server.Post("/api/login", [&auth, secure](const httplib::Request& req, httplib::Response& res) {
        auto body = ReadObject(req, res);
        if (!body) return;
        auto user = Field(*body, "user", res);
        if (!user) return;
        auto challenge = Field(*body, "challenge", res);
        if (!challenge) return;
        auto answer = Field(*body, "answer", res);
        if (!answer) return;
        if (!ValidUserName(*user) || challenge->size() > 256 || answer->size() > 1024) {
            Fail(res, 400, "bad_request", "user, challenge or answer out of range");
            return;
        }
        const CheckResult result = auth.CheckAnswer(*user, *challenge, *answer);
        if (result != CheckResult::Accepted) {
            Fail(res, StatusOf(result), ToString(result),
                 result == CheckResult::Locked ? "the user is locked; an administrator unlocks"
                                               : "login refused");
            return;
        }
        const std::string token = auth.StartSession(*user);
        std::string cookie = std::string(SESSION_COOKIE) + "=" + token + "; Path=/; Max-Age=" +
                             std::to_string(auth.GetSettings().sessionSeconds) +
                             "; HttpOnly; SameSite=Strict";
        if (secure) cookie += "; Secure";
        res.set_header("Set-Cookie", cookie);
        Reply(res, 200, json{{"ok", true}, {"result", ToString(result)}, {"user", *user}});
    });

    server.Get("/api/session", [&auth](const httplib::Request& req, httplib::Response& res) {
        const auto token = CookieValue(req, SESSION_COOKIE);
        const auto user = token ? auth.SessionUser(*token) : std::nullopt;
        if (!user) {
            Fail(res, 401, "no_session", "not logged in");
            return;
        }
        Reply(res, 200, json{{"user", *user}});
    });

    server.Post(
        "/api/logout", [&auth, secure](const httplib::Request& req, httplib::Response& res) {
            if (const auto token = CookieValue(req, SESSION_COOKIE)) auth.EndSession(*token);
            std::string cookie =
                std::string(SESSION_COOKIE) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
            if (secure) cookie += "; Secure";
            res.set_header("Set-Cookie", cookie);
            Reply(res, 200, json{{"ok", true}});
        });
}

}  // namespace ordelin::server
