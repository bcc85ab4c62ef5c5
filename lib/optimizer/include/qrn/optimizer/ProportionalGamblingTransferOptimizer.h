#pragma once

#include <cstdint>
#include <vector>

#include <boost/random/mersenne_twister.hpp>

#include "qrn/optimizer/ExponentialNormalNodeStatistics.h"
#include "qrn/optimizer/NodeStatisticsCollection.h"
#include "qrn/optimizer/TransferOptimizer.h"

namespace qrn {

// Bets on the nodes in proportion to their estimated chance of being the fastest (a Monte
// Carlo race over per-host speed estimates), moved toward heavier nodes, with a small stake
// kept on every node; nodes with fewer than two recorded requests are explored first. All
// public operations are thread-safe.
class ProportionalGamblingTransferOptimizer : public TransferOptimizer {
public:
    // One candidate while betting.
    struct Horse {
        std::size_t index = 0;
        // Estimated chance of being the fastest.
        double probability = 0.0;
        double oddsTimesProbability = 0.0;
        // Sort key, largest first.
        double key = 0.0;
    };

    // Seeded with the current time in seconds.
    explicit ProportionalGamblingTransferOptimizer(const TransferConfig& config);
    // Seeded with `seed`, so that a run can be repeated.
    ProportionalGamblingTransferOptimizer(const TransferConfig& config, std::uint32_t seed);

    void GetNode(NodeRequestParams& params) override;
    // The per-host entry for the node, created when missing.
    std::shared_ptr<NodeStatistics> GetStats(const std::shared_ptr<NodeManifest>& node) override;

    // Chance of each node to be the fastest; every entry positive, summing to 1.
    std::vector<double> EstimateWinDistribution(
        const std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>>& stats);
    // Stakes from the chances and the node weights; the stakes bet on sum to 1. Thread-safe.
    static std::vector<double> GetWeightedBetDistribution(
        const std::vector<std::shared_ptr<NodeManifest>>& candidates,
        const std::vector<double>& win);
    // Lifts every bet below the perturbation toward it and renormalises. Thread-safe.
    void PerturbBetDistribution(std::vector<double>& bets) const;

protected:
    void UpdateNodeStatistics(const Lock& lock, const NodeRequestParams& params,
                              const http::Status& status) override;

private:
    std::vector<double> EstimateWinDistribution(
        const Lock& lock,
        const std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>>& stats);

    boost::random::mt19937 generator_;
    ExponentialNormalNodeStatistics prototype_;
    NodeStatisticsCollection<ExponentialNormalNodeStatistics> collection_;
};

}  // namespace qrn
