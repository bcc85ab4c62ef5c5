#include <cmath>

#include "qrn/optimizer/ExponentialNormalNodeStatistics.h"
#include "qrn/optimizer/NormalNodeStatistics.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

http::Status Success(std::uint64_t bytes, std::uint64_t ms) {
    http::Status status(http::State::Succeeded, bytes);
    status.requestTimeMs = ms;
    return status;
}

http::Status Failure() { return http::Status(http::State::HttpServerError, 0); }

TEST(NormalNodeStatistics, FreshParametersAndDefinition) {
    NormalNodeStatistics normal;
    EXPECT_EQ(normal.GetParameters(), std::make_pair(0.0, 1.0));
    EXPECT_FALSE(normal.Defined());
    normal.AddRequest(Success(1000, 1000));
    EXPECT_FALSE(normal.Defined());
    EXPECT_EQ(normal.GetParameters(), std::make_pair(1000.0, 1.0));
    normal.AddRequest(Success(3000, 1000));
    EXPECT_TRUE(normal.Defined());
    // Samples 1000 and 3000: mean 2000, sample variance 2,000,000.
    EXPECT_DOUBLE_EQ(normal.GetParameters().first, 2000.0);
    EXPECT_DOUBLE_EQ(normal.GetParameters().second, 2000000.0);
}

TEST(NormalNodeStatistics, FailureWeighsByHistory) {
    // No history: one zero sample.
    NormalNodeStatistics fresh;
    fresh.AddRequest(Failure());
    fresh.AddRequest(Success(4000, 1000));
    EXPECT_DOUBLE_EQ(fresh.GetParameters().first, 2000.0);

    // 25 earlier samples of 100 B/s: a failure adds 3 zeros (28 samples in all).
    NormalNodeStatistics stats;
    for (int i = 0; i < 25; ++i) stats.AddRequest(Success(100, 1000));
    stats.AddRequest(Failure());
    const auto [mean, variance] = stats.GetParameters();
    EXPECT_NEAR(mean, 2500.0 / 28.0, 1e-9);
    // Sum of squared deviations of 25 x 100 and 3 x 0, over n - 1 = 27.
    const double m = 2500.0 / 28.0;
    const double m2 = 25 * (100 - m) * (100 - m) + 3 * m * m;
    EXPECT_NEAR(variance, m2 / 27.0, 1e-9);
    // Counters still count one request per call.
    EXPECT_EQ(stats.GetIncrementalMetrics().numRequests, 26u);
}

TEST(NormalNodeStatistics, ALongRunOfFailuresCostsOneStepEach) {
    // The weight of a failure grows with the samples, so the samples grow by a tenth with
    // each one: after 300 failures there are about 2.6e12, far too many to add one by one.
    NormalNodeStatistics stats;
    stats.AddRequest(Success(1000, 1000));
    double samples = 1;
    for (int i = 0; i < 300; ++i) {
        stats.AddRequest(Failure());
        samples += std::floor(samples / 10) + 1;
    }
    // One sample of 1000 and samples - 1 zeros.
    const auto [mean, variance] = stats.GetParameters();
    EXPECT_NEAR(mean / (1000.0 / samples), 1.0, 1e-9);
    EXPECT_NEAR(variance / (1000.0 * 1000.0 / samples), 1.0, 1e-6);
}

TEST(NormalNodeStatistics, SpeedUsesAtLeastOneMillisecond) {
    NormalNodeStatistics stats;
    stats.AddRequest(Success(5, 0));
    EXPECT_DOUBLE_EQ(stats.GetParameters().first, 5000.0);
    // An aborted request is a success with its bytes so far.
    NormalNodeStatistics aborted;
    aborted.AddRequest(http::Status(http::State::Aborted, 50));
    EXPECT_DOUBLE_EQ(aborted.GetParameters().first, 50000.0);
}

TEST(NormalNodeStatistics, WriteShowsTheEstimate) {
    NormalNodeStatistics stats;
    stats.AddRequest(Success(1000, 1000));
    stats.AddRequest(Success(3000, 1000));
    stats.AddRequest(Failure());
    boost::property_tree::ptree tree;
    stats.Write(tree);
    EXPECT_EQ(tree.get<std::string>("Requests"), "3");
    EXPECT_EQ(tree.get<std::string>("Errors"), "1");
    EXPECT_EQ(tree.count("Average Request Speed"), 1u);  // replaced, not added
    const auto [mean, variance] = stats.GetParameters();
    EXPECT_EQ(tree.get<std::uint64_t>("Average Request Speed"), static_cast<std::uint64_t>(mean));
    EXPECT_EQ(tree.get<std::uint64_t>("Standard Deviation"),
              static_cast<std::uint64_t>(std::sqrt(variance)));
    EXPECT_NE(tree.get<std::uint64_t>("Average Request Speed"), 4000u / 2);  // not bytes / time
}

TEST(NormalNodeStatistics, CopyKeepsTheEstimateWithFreshCounters) {
    NormalNodeStatistics stats;
    stats.AddRequest(Success(1000, 1000));
    stats.AddRequest(Success(3000, 1000));
    const NormalNodeStatistics copy(stats);
    EXPECT_EQ(copy.GetParameters(), stats.GetParameters());
    EXPECT_TRUE(copy.Defined());
    boost::property_tree::ptree tree;
    copy.Write(tree);
    EXPECT_EQ(tree.get<std::string>("Requests"), "0");
}

TEST(ExponentialNormalNodeStatistics, SmoothsWithAlpha) {
    ExponentialNormalNodeStatistics stats(0.3);
    EXPECT_EQ(stats.GetParameters(), std::make_pair(0.0, 0.0));
    stats.AddRequest(Success(1000, 1000));  // x = 1000
    EXPECT_DOUBLE_EQ(stats.GetParameters().first, 300.0);
    // (1000 - 300) * (1000 - 0) * 0.3
    EXPECT_DOUBLE_EQ(stats.GetParameters().second, 210000.0);
    EXPECT_FALSE(stats.Defined());
    stats.AddRequest(Failure());  // x = 0, one sample whatever the history
    EXPECT_TRUE(stats.Defined());
    EXPECT_DOUBLE_EQ(stats.GetParameters().first, 210.0);
    // 0.7 * 210000 + (0 - 210) * (0 - 300) * 0.3
    EXPECT_DOUBLE_EQ(stats.GetParameters().second, 147000.0 + 18900.0);

    const ExponentialNormalNodeStatistics copy(stats);
    EXPECT_EQ(copy.GetParameters(), stats.GetParameters());
    EXPECT_EQ(copy.Alpha(), 0.3);
    EXPECT_TRUE(copy.Defined());
}

}  // namespace
}  // namespace qrn
