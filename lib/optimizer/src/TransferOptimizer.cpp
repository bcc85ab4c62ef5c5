/*
 * Holds the time-out policy behind node selection: two suggested limits that start at their
 * minimums, grow on time-outs and shrink on successes. A derived GetNode picks a node and can fill
 * the request through SetDefaultParams or SetExplorationParams. The params come back through
 * UpdateNode, where their isExploration flag decides whether the result may move the suggestions.
 * The protected methods take the held lock as an argument because mutex_ cannot be locked twice by
 * one thread.
 */
#include "qrn/optimizer/TransferOptimizer.h"

#include <algorithm>
#include <limits>

namespace qrn {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// Doubling stops here so that it cannot overflow.
constexpr std::int64_t kGrowthLimit = (std::int64_t{1} << 62) - 1;

// threads x chunkSize / rate, in whole seconds; the division is skipped for a rate that is not
// positive, and a product beyond the signed range gives the largest value.
std::int64_t TransferSeconds(std::uint64_t threads, std::uint64_t chunkSize, std::int64_t rate) {
    // Two 64-bit factors cannot overflow 128 bits, so the range check sees the true product.
    const unsigned __int128 product = static_cast<unsigned __int128>(threads) * chunkSize;
    if (product > static_cast<unsigned __int128>(kInt64Max)) return kInt64Max;
    const auto seconds = static_cast<std::int64_t>(product);
    return rate > 0 ? seconds / rate : seconds;
}

}  // namespace

TransferOptimizer::TransferOptimizer(const TransferConfig& config)
    : config_(config),
      connectTimeoutSuggestion_(config.connectTimeoutMin),
      lowSpeedTimeSuggestion_(config.lowSpeedTimeMin) {}

void TransferOptimizer::UpdateNode(const NodeRequestParams& params, const http::Status& status) {
    const Lock lock(mutex_);
    UpdateTimeoutSuggestions(lock, params, status);
    UpdateNodeStatistics(lock, params, status);
}

std::shared_ptr<NodeStatistics> TransferOptimizer::GetStats(
    const std::shared_ptr<NodeManifest>& node) {
    const Lock lock(mutex_);
    return node->Stats();
}

std::int64_t TransferOptimizer::ConnectTimeoutSuggestion() const {
    const Lock lock(mutex_);
    return connectTimeoutSuggestion_;
}

std::int64_t TransferOptimizer::LowSpeedTimeSuggestion() const {
    const Lock lock(mutex_);
    return lowSpeedTimeSuggestion_;
}

void TransferOptimizer::UpdateTimeoutSuggestions(const Lock&, const NodeRequestParams& params,
                                                 const http::Status& status) {
    // Exploration runs with fixed limits from the configuration, so its outcome says nothing about
    // the suggestions.
    if (params.isExploration) return;
    // Both limits move together: from 5 with a maximum of 30, time-outs give 10, 20 and 30, and a
    // success then gives 29. States other than TimedOut and Succeeded change neither.
    if (status.state == http::State::TimedOut) {
        if (connectTimeoutSuggestion_ < kGrowthLimit) {
            connectTimeoutSuggestion_ =
                std::min(2 * connectTimeoutSuggestion_, config_.connectTimeoutMax);
        }
        if (lowSpeedTimeSuggestion_ < kGrowthLimit) {
            lowSpeedTimeSuggestion_ =
                std::min(2 * lowSpeedTimeSuggestion_, config_.lowSpeedTimeMax);
        }
    } else if (status.state == http::State::Succeeded) {
        if (connectTimeoutSuggestion_ > 0) {
            connectTimeoutSuggestion_ =
                std::max(connectTimeoutSuggestion_ - 1, config_.connectTimeoutMin);
        }
        if (lowSpeedTimeSuggestion_ > 0) {
            lowSpeedTimeSuggestion_ =
                std::max(lowSpeedTimeSuggestion_ - 1, config_.lowSpeedTimeMin);
        }
    }
}

void TransferOptimizer::SetDefaultParams(const Lock&, NodeRequestParams& params,
                                         const std::shared_ptr<NodeManifest>& node) {
    params.selectedNode = node;
    params.retryUncounted = false;
    params.isExploration = false;
    // True while at least one suggestion is below its maximum.
    params.timeoutsCanGrow = connectTimeoutSuggestion_ < config_.connectTimeoutMax ||
                             lowSpeedTimeSuggestion_ < config_.lowSpeedTimeMax;
    params.connectTimeout = connectTimeoutSuggestion_;
    params.lowSpeedTime = lowSpeedTimeSuggestion_;
    // The threads are taken to share the minimum rate: 4 threads, chunks of 1048576 and a rate of
    // 16384 allow 4194304 / 16384 = 256 seconds. The configured minimum keeps small chunks from
    // getting too short a limit.
    params.timeout = std::max(
        config_.requestTimeoutMin,
        TransferSeconds(config_.transferThreads, params.ChunkSize(), config_.minTransferRate));
    const auto threads = static_cast<std::int64_t>(config_.transferThreads);
    if (threads == 0) {
        params.lowSpeedLimit = config_.minTransferRate;
    } else if (threads < 0) {
        params.lowSpeedLimit = 1;
    } else {
        // One thread's share of the rate, such as 16384 / 4 = 4096; the floor of 1 applies when
        // the rate is smaller than the thread count.
        params.lowSpeedLimit = std::max<std::int64_t>(1, config_.minTransferRate / threads);
    }
}

void TransferOptimizer::SetExplorationParams(const Lock&, NodeRequestParams& params,
                                             const std::shared_ptr<NodeManifest>& node) {
    params.selectedNode = node;
    params.retryUncounted = true;
    // The exploration limits ignore the suggestions, so a time-out cannot lengthen them.
    params.timeoutsCanGrow = false;
    params.isExploration = true;
    params.connectTimeout = config_.explorationConnectTimeout;
    params.lowSpeedTime = config_.explorationLowSpeedTime;
    params.timeout = std::max(config_.explorationRequestTimeoutMin,
                              TransferSeconds(config_.transferThreads, params.ChunkSize(),
                                              config_.explorationMinTransferRate));
    const auto threads = static_cast<std::int64_t>(config_.transferThreads);
    // There is no floor of 1 here, unlike in SetDefaultParams: a rate of 3 over 4 threads gives 0,
    // as does a rate or thread count that is not positive.
    params.lowSpeedLimit = config_.explorationMinTransferRate > 0 && threads > 0
                               ? config_.explorationMinTransferRate / threads
                               : 0;
}

}  // namespace qrn
