// The login service's HTTP side: the JSON endpoints over an Authenticator, the example
// pages, the per-client limits, and the request and audit log.
#ifndef ORDELIN_SERVER_SERVICE_SERVICE_H
#define ORDELIN_SERVER_SERVICE_SERVICE_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "server/authenticator.h"
#include "server/service/http_server.h"
#include "server/service/log.h"
#include "server/service/metrics.h"
#include "server/service/static_files.h"

namespace ordelin::server {

struct ServiceOptions {
    std::string examplesDir;        // served at /; empty serves no files
    double requestsPerSecond = 20;  // per client address, refilled continuously
    double burst = 60;              // requests a client may make at once
    bool secureCookie = true;
    bool requireSiteAnswer = false;  // refuse the unbound answer
    // Wrong answers a client address may give at once, and a (user, address) pair; each
    // refills at one per failureRefillSeconds.
    double failureBurstPerClient = 20;
    double failureBurstPerUser = 5;
    double failureRefillSeconds = 6;
};

// A token bucket per key (a client address, or a user at an address).
class RateLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    RateLimiter(double perSecond, double burst);
    // Whether key may make one more request at now, and counts it when so.
    bool Allow(const std::string& key, TimePoint now);
    // Whether key has a request left at now, without counting one.
    bool HasRoom(const std::string& key, TimePoint now);

private:
    struct Bucket {
        double tokens;
        TimePoint last;
    };
    Bucket& Refilled(const std::string& key, TimePoint now);

    double m_perSecond;
    double m_burst;
    std::mutex m_mutex;
    std::map<std::string, Bucket> m_buckets;
};

// The session cookie the login sets.
constexpr char SESSION_COOKIE[] = "ordelin_session";

class Service {
public:
    Service(Authenticator& auth, ServiceOptions options, Log& log, Metrics& metrics);

    // Every request the HTTP layer hands over.
    HttpResponse Handle(const HttpRequest& request);
    // The request log and the metrics, for every answer including the HTTP layer's own.
    void Observe(const HttpExchange& exchange);
    // The JSON error answer for a status the HTTP layer gives by itself.
    static HttpResponse ErrorAnswer(int status);

private:
    using Handler = HttpResponse (Service::*)(const HttpRequest&);
    struct Route {
        const char* method;
        const char* path;
        Handler handler;
    };
    static const Route ROUTES[];

    HttpResponse Dispatch(const HttpRequest& request);
    HttpResponse Health(const HttpRequest& request);
    HttpResponse CheckCode(const HttpRequest& request);
    HttpResponse Enrol(const HttpRequest& request);
    HttpResponse Challenge(const HttpRequest& request);
    HttpResponse Login(const HttpRequest& request);
    HttpResponse CurrentSession(const HttpRequest& request);
    HttpResponse Logout(const HttpRequest& request);
    HttpResponse File(const HttpRequest& request);

    std::string SessionCookie(const std::string& token, std::int64_t seconds) const;
    void Audit(LogLevel level, const std::string& event, const LogFields& fields);

    Authenticator& m_auth;
    const ServiceOptions m_options;
    Log& m_log;
    Metrics& m_metrics;
    StaticFiles m_files;
    RateLimiter m_requests;
    RateLimiter m_clientFailures;
    RateLimiter m_userFailures;
};

// Whether host names a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_SERVICE_H
