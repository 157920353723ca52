/*
 * Counts logins, requests and latencies in atomic counters and prints them as Prometheus text on
 * demand. Counting takes no lock and uses relaxed increments, so a render running beside it may
 * show a request in one series and not yet in another.
 */
#include "server/service/metrics.h"

#include <sstream>

namespace ordelin::server {

void Metrics::CountLogin(LoginMetric result) {
    m_logins[static_cast<std::size_t>(result)].fetch_add(1, std::memory_order_relaxed);
}

void Metrics::CountRequest(int status, double seconds) {
    // 503 falls in group 5; a status outside 100 to 599 goes to slot 0, which Render does not
    // print.
    const int group = status / 100;
    m_requests[static_cast<std::size_t>(group >= 1 && group <= 5 ? group : 0)].fetch_add(
        1, std::memory_order_relaxed);
    // Finds the first bound not below the time: 0.003 s stops at index 3, the 0.005 bucket.
    // Anything over 1 s lands in the extra last slot.
    std::size_t bucket = 0;
    while (bucket < BUCKETS.size() && seconds > BUCKETS[bucket]) ++bucket;
    m_latency[bucket].fetch_add(1, std::memory_order_relaxed);
    // Kept as whole microseconds, so half a second adds 500000.
    m_latencyMicros.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string Metrics::Render() const {
    std::ostringstream out;
    out << "# HELP ordelin_logins_total Login answers checked, by result.\n"
           "# TYPE ordelin_logins_total counter\n";
    // Indexed by LoginMetric, so the order must match that enum.
    static const char* const RESULTS[] = {"accepted", "failed", "locked", "throttled"};
    for (std::size_t i = 0; i < m_logins.size(); ++i) {
        out << "ordelin_logins_total{result=\"" << RESULTS[i] << "\"} " << m_logins[i].load()
            << '\n';
    }
    out << "# HELP ordelin_http_requests_total HTTP requests answered, by status class.\n"
           "# TYPE ordelin_http_requests_total counter\n";
    for (std::size_t i = 1; i < m_requests.size(); ++i) {
        out << "ordelin_http_requests_total{code=\"" << i << "xx\"} " << m_requests[i].load()
            << '\n';
    }
    out << "# HELP ordelin_http_request_duration_seconds Time from a request's head to its"
           " answer.\n"
           "# TYPE ordelin_http_request_duration_seconds histogram\n";
    // Slots hold separate counts but Prometheus expects running totals: 3 and 2 print as 3 and 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < BUCKETS.size(); ++i) {
        cumulative += m_latency[i].load();
        out << "ordelin_http_request_duration_seconds_bucket{le=\"" << BUCKETS[i] << "\"} "
            << cumulative << '\n';
    }
    // The +Inf bucket and the count print the same sum, so they agree even while requests arrive.
    cumulative += m_latency[BUCKETS.size()].load();
    out << "ordelin_http_request_duration_seconds_bucket{le=\"+Inf\"} " << cumulative << '\n'
        << "ordelin_http_request_duration_seconds_sum " << m_latencyMicros.load() / 1e6 << '\n'
        << "ordelin_http_request_duration_seconds_count " << cumulative << '\n';
    out << "# HELP ordelin_open_connections HTTP connections open now.\n"
           "# TYPE ordelin_open_connections gauge\n"
           "ordelin_open_connections "
        << (m_open ? m_open() : 0) << '\n';
    return out.str();
}

}  // namespace ordelin::server
