/*
 * Spreads chunk requests over the candidate nodes at random, favouring nodes that are likely to be
 * fastest and have a high weight. GetNode first explores nodes whose statistics are not yet
 * defined. Once there are none, it simulates races from the measured means and variances, turns
 * the win shares into bets using the weights, lifts the smallest bets and draws one node.
 * UpdateNodeStatistics feeds results back into the collection those estimates come from. Generator
 * and collection are shared, so selection and updates run under the optimizer lock.
 */
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include <boost/random/discrete_distribution.hpp>
#include <boost/random/normal_distribution.hpp>
#include <boost/random/uniform_int_distribution.hpp>

namespace qrn {

ProportionalGamblingTransferOptimizer::ProportionalGamblingTransferOptimizer(
    const TransferConfig& config)
    : ProportionalGamblingTransferOptimizer(config,
                                            static_cast<std::uint32_t>(std::time(nullptr))) {}

ProportionalGamblingTransferOptimizer::ProportionalGamblingTransferOptimizer(
    const TransferConfig& config, std::uint32_t seed)
    : TransferOptimizer(config),
      generator_(seed),
      prototype_(config.statisticsSmoothing),
      collection_(prototype_) {}

void ProportionalGamblingTransferOptimizer::GetNode(NodeRequestParams& params) {
    const Lock lock(mutex_);
    const auto& candidates = params.candidates;
    if (candidates.empty()) {
        throw std::invalid_argument("TransferOptimizer::GetNode received empty nodelist");
    }
    // A sole candidate gets the normal limits even without statistics, as there is nothing to
    // compare it with.
    if (candidates.size() == 1) {
        // Copied first: the candidate list may be the caller's own member.
        const auto node = candidates.front();
        SetDefaultParams(lock, params, node);
        return;
    }

    std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>> stats;
    collection_.Get(candidates, stats);

    std::vector<std::size_t> unexplored;
    for (std::size_t i = 0; i < stats.size(); ++i) {
        // Index i means the same node in stats and candidates. Defined() needs more than one
        // sample, so a node stays in this list until its second recorded request.
        if (!stats[i]->Defined()) unexplored.push_back(i);
    }
    if (!unexplored.empty()) {
        boost::random::uniform_int_distribution<std::size_t> pick(0, unexplored.size() - 1);
        const auto node = candidates[unexplored[pick(generator_)]];
        SetExplorationParams(lock, params, node);
        return;
    }

    // This overload takes the lock already held; mutex_ is not recursive, so the public one would
    // deadlock here.
    const auto win = EstimateWinDistribution(lock, stats);
    auto bets = GetWeightedBetDistribution(candidates, win);
    PerturbBetDistribution(bets);
    boost::random::discrete_distribution<std::size_t, double> draw(bets.begin(), bets.end());
    const auto node = candidates[draw(generator_)];
    SetDefaultParams(lock, params, node);
}

std::shared_ptr<NodeStatistics> ProportionalGamblingTransferOptimizer::GetStats(
    const std::shared_ptr<NodeManifest>& node) {
    const Lock lock(mutex_);
    return collection_.Get(*node);
}

void ProportionalGamblingTransferOptimizer::UpdateNodeStatistics(const Lock&,
                                                                 const NodeRequestParams& params,
                                                                 const http::Status& status) {
    if (!params.selectedNode) return;
    collection_.Get(*params.selectedNode)->AddRequest(status);
}

std::vector<double> ProportionalGamblingTransferOptimizer::EstimateWinDistribution(
    const std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>>& stats) {
    const Lock lock(mutex_);
    return EstimateWinDistribution(lock, stats);
}

std::vector<double> ProportionalGamblingTransferOptimizer::EstimateWinDistribution(
    const Lock&, const std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>>& stats) {
    const std::size_t n = stats.size();
    if (n == 0) return {};
    // Each draw samples every node, so budget / n keeps the total within the budget: a budget of
    // 10000, 100 samples per node and 4 nodes give min(2500, 400) = 400 draws.
    const std::uint64_t draws =
        std::min<std::uint64_t>(config_.winSampleBudget / n, n * config_.winSamplesPerNode);

    // Single precision, ample for a race between speeds: each sample then takes one 32-bit
    // number from the generator instead of two, and the optimizer's lock is held that much less.
    std::vector<boost::random::normal_distribution<float>> speeds;
    speeds.reserve(n);
    for (const auto& node : stats) {
        const auto [mean, variance] = node->GetParameters();
        speeds.emplace_back(static_cast<float>(mean),
                            static_cast<float>(std::sqrt(std::max(0.0, variance))));
    }

    // Starting at one win keeps every probability above zero. With 2 nodes and 8 draws won 6 to 2,
    // the results are 7/10 and 3/10.
    std::vector<std::uint64_t> wins(n, 1);
    for (std::uint64_t draw = 0; draw < draws; ++draw) {
        std::size_t winner = 0;
        // Only a sample above zero can win; when there is none, the draw goes to node 0.
        float best = 0.0F;
        for (std::size_t i = 0; i < n; ++i) {
            const float sample = speeds[i](generator_);
            if (sample > best) {
                best = sample;
                winner = i;
            }
        }
        ++wins[winner];
    }

    std::vector<double> probability(n);
    const double total = static_cast<double>(draws + n);
    for (std::size_t i = 0; i < n; ++i) probability[i] = static_cast<double>(wins[i]) / total;
    return probability;
}

// Turns win probabilities into bets that sum to 1, moving share from light nodes to heavy ones.
// With win 0.5 each, weights 100 and 50 give odds 0 and 1, a reserve of 1 / 1.5 and bets 0.75 and
// 0.25; weights 100 and 20 give bets 1 and 0. Equal weights leave the win probabilities as they
// are.
std::vector<double> ProportionalGamblingTransferOptimizer::GetWeightedBetDistribution(
    const std::vector<std::shared_ptr<NodeManifest>>& candidates, const std::vector<double>& win) {
    const std::size_t n = candidates.size();
    if (n == 0 || win.size() != n) return win;

    std::uint64_t heaviest = 0;
    for (const auto& node : candidates) heaviest = std::max(heaviest, node->Weight());

    std::vector<Horse> horses(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t weight = candidates[i]->Weight();
        double odds = 0.0;
        if (heaviest != 0 && weight != 0) {
            odds = static_cast<double>(heaviest) / static_cast<double>(weight) - 1.0;
        } else if (heaviest != 0) {
            odds = std::numeric_limits<double>::max();
        }
        Horse& horse = horses[i];
        horse.index = i;
        horse.probability = win[i];
        horse.oddsTimesProbability = odds * horse.probability;
        if (horse.probability <= 0.0) {
            horse.key = 0.0;
        } else if (horse.oddsTimesProbability <= 0.0) {
            horse.key = std::numeric_limits<double>::infinity();
        } else {
            // The probability cancels out, leaving 1 / odds, so the sort puts heavier nodes first.
            horse.key = horse.probability / horse.oddsTimesProbability;
        }
    }
    std::stable_sort(horses.begin(), horses.end(),
                     [](const Horse& a, const Horse& b) { return a.key > b.key; });

    double probability = horses[0].probability;
    double stake = 1.0 + horses[0].oddsTimesProbability;
    double reserve = probability / stake;
    std::size_t chosen = 1;
    while (chosen < n) {
        // Stops once the reserve lies between the key of the last node taken and that of the next;
        // the nodes after that point bet nothing.
        if (reserve < horses[chosen - 1].key && horses[chosen].key <= reserve) break;
        probability += horses[chosen].probability;
        stake += horses[chosen].oddsTimesProbability;
        reserve = probability / stake;
        ++chosen;
    }

    std::vector<double> bets(n, 0.0);
    for (std::size_t k = 0; k < chosen; ++k) {
        const Horse& horse = horses[k];
        const double bet = horse.probability / reserve - horse.oddsTimesProbability;
        // A negative bet cannot serve as a drawing weight, so the win probabilities are used
        // instead.
        if (bet < 0.0) return win;
        bets[horse.index] = bet;
    }
    return bets;
}

// Lifts each bet below epsilon by an equal part of epsilon, up to epsilon at most, so that with a
// positive epsilon a node that bet 0 can still be drawn and measured. With epsilon 0.01, bets 1
// and 0 become 1 / 1.01 and 0.01 / 1.01; the division keeps the sum at 1.
void ProportionalGamblingTransferOptimizer::PerturbBetDistribution(
    std::vector<double>& bets) const {
    const double epsilon = config_.betPerturbation;
    const auto small = static_cast<std::size_t>(
        std::count_if(bets.begin(), bets.end(), [epsilon](double bet) { return bet < epsilon; }));
    if (bets.empty() || small == 0) return;
    double added = 0.0;
    for (double& bet : bets) {
        if (bet < epsilon) {
            const double lifted = std::min(epsilon, bet + epsilon / static_cast<double>(small));
            added += lifted - bet;
            bet = lifted;
        }
    }
    for (double& bet : bets) bet /= 1.0 + added;
}

}  // namespace qrn
