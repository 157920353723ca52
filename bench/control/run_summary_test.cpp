// The benchmark's summary is the median of its measured runs.
#include "bench/control/run_summary.h"

#include <gtest/gtest.h>

namespace ordelin::bench {
namespace {

TEST(RunSummaryTest, MedianOfTheMeasuredRunsNotTheLastOrATrialRun) {
    const std::vector<RunSample> samples = {
        {1, 9000, 900},                    // trial runs settling the count
        {100, 50, 5},    {4000, 12, 1.0},  // measured: 12, 10, 30 -> 12
        {4000, 10, 3.0}, {4000, 30, 2.0},  // the last repetition
    };
    auto m = MedianOfMeasuredRuns(samples);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->iterations, 4000);
    EXPECT_DOUBLE_EQ(m->perCallNs, 12);
    EXPECT_DOUBLE_EQ(m->outsideNs, 2.0);

    auto even = MedianOfMeasuredRuns({{10, 4, 0}, {10, 8, 0}});
    ASSERT_TRUE(even);
    EXPECT_DOUBLE_EQ(even->perCallNs, 6);
    EXPECT_FALSE(MedianOfMeasuredRuns({}));
}

}  // namespace
}  // namespace ordelin::bench
