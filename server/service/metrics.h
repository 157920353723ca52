// Counters the service keeps for Prometheus: logins by result, request latency, open
// connections. Written lock-free from every request; rendered as the text format.
#ifndef ORDELIN_SERVER_SERVICE_METRICS_H
#define ORDELIN_SERVER_SERVICE_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace ordelin::server {

enum class LoginMetric { Accepted, Failed, Locked, Throttled, Count };

class Metrics {
public:
    void CountLogin(LoginMetric result);
    void CountRequest(int status, double seconds);
    void SetOpenConnections(std::function<std::size_t()> open) { m_open = std::move(open); }

    // The Prometheus text exposition.
    std::string Render() const;

    // Upper bounds of the latency histogram, in seconds.
    static constexpr std::array<double, 10> BUCKETS = {0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                       0.025,  0.05,  0.1,    0.5,   1};

private:
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(LoginMetric::Count)> m_logins{};
    // Requests by status class: 1xx..5xx.
    std::array<std::atomic<std::uint64_t>, 6> m_requests{};
    std::array<std::atomic<std::uint64_t>, BUCKETS.size() + 1> m_latency{};
    std::atomic<std::uint64_t> m_latencyMicros{0};
    std::function<std::size_t()> m_open;
};

}  // namespace ordelin::server

#endif  // ORDELIN_SERVER_SERVICE_METRICS_H
