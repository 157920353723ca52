// The login service's HTTP side: the JSON endpoints over an Authenticator, the example pages,
// and the limits every client is held to.
#ifndef ORDELIN_SERVER_SERVICE_SERVICE_H
#define ORDELIN_SERVER_SERVICE_SERVICE_H

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "server/authenticator.h"

namespace httplib {
class Server;
}

namespace ordelin::server {

struct ServiceOptions {
    std::string examplesDir;  // served at /; empty serves no files
    std::size_t maxBodyBytes = 8192;
    double requestsPerSecond = 20;  // per client address, refilled continuously
    double burst = 60;              // requests a client may make at once
    bool secureCookie = true;
};

// A token bucket per client address.
class RateLimiter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    RateLimiter(double perSecond, double burst);
    // Whether client may make one more request at now (and counts it).
    bool Allow(const std::string& client, TimePoint now);

private:
    struct Bucket {
        double tokens;
        TimePoint last;
    };
    double m_perSecond;
    double m_burst;
    std::mutex m_mutex;
    std::map<std::string, Bucket> m_buckets;
};

// Installs the routes on server. auth and the limiter live as long as the server does.
void InstallRoutes(httplib::Server& server, Authenticator& auth, const ServiceOptions& options,
                   RateLimiter& limiter);

// The session cookie the login sets.
constexpr char SESSION_COOKIE[] = "ordelin_session";

// Whether host names a loopback address (127.0.0.0/8, ::1, localhost).
bool IsLoopbackHost(const std::string& host);

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_SERVICE_H
