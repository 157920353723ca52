// The summary figure of a benchmark that google-benchmark runs several times:
// first short trial runs that settle the iteration count, then the measured
// runs (one, or --benchmark_repetitions of them), all with that same count.
#ifndef ORDELIN_BENCH_CONTROL_RUN_SUMMARY_H
#define ORDELIN_BENCH_CONTROL_RUN_SUMMARY_H

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace ordelin::bench {

struct RunSample {
    std::int64_t iterations = 0;
    double perCallNs = 0;
    double outsideNs = 0;  // the share outside the library, where measured
};

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The median of each figure over the measured runs (those with the largest
// iteration count); nullopt when nothing ran.
inline std::optional<RunSample> MedianOfMeasuredRuns(const std::vector<RunSample>& samples) {
    if (samples.empty()) return std::nullopt;
    std::int64_t most = 0;
    for (const RunSample& s : samples) most = std::max(most, s.iterations);
    std::vector<double> perCall, outside;
    for (const RunSample& s : samples) {
        if (s.iterations != most) continue;
        perCall.push_back(s.perCallNs);
        outside.push_back(s.outsideNs);
    }
    RunSample m;
    m.iterations = most;
    m.perCallNs = Median(perCall);
    m.outsideNs = Median(outside);
    return m;
}

}  // namespace ordelin::bench

#endif  // ORDELIN_BENCH_CONTROL_RUN_SUMMARY_H
