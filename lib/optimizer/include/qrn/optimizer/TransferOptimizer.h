#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "qrn/common/TransferConfig.h"
#include "qrn/http/Status.h"
#include "qrn/manifest/NodeManifest.h"
#include "qrn/optimizer/NodeRequestParams.h"

namespace qrn {

// Chooses the node and the time limits of every chunk request, and adapts the limits to
// time-outs: they double after a time-out and fall back by one second per success. Shared by
// every transfer of a service; every public operation is thread-safe (one optimizer lock).
class TransferOptimizer {
public:
    using Lock = std::lock_guard<std::mutex>;

    explicit TransferOptimizer(const TransferConfig& config);
    virtual ~TransferOptimizer() = default;
    TransferOptimizer(const TransferOptimizer&) = delete;
    TransferOptimizer& operator=(const TransferOptimizer&) = delete;

    // Selects the node and fills the limits and flags of `params`. Throws
    // std::invalid_argument when there are no candidates.
    virtual void GetNode(NodeRequestParams& params) = 0;
    // After a request: the time-out suggestions, then the node statistics.
    virtual void UpdateNode(const NodeRequestParams& params, const http::Status& status);
    // The statistics the optimizer keeps for `node`; here the node's own.
    virtual std::shared_ptr<NodeStatistics> GetStats(const std::shared_ptr<NodeManifest>& node);

    std::int64_t ConnectTimeoutSuggestion() const;
    std::int64_t LowSpeedTimeSuggestion() const;

protected:
    // `lock` is the caller's held guard of the optimizer lock.
    virtual void UpdateNodeStatistics(const Lock& lock, const NodeRequestParams& params,
                                      const http::Status& status) = 0;
    void UpdateTimeoutSuggestions(const Lock& lock, const NodeRequestParams& params,
                                  const http::Status& status);
    // Limits of a normal request from the current suggestions.
    void SetDefaultParams(const Lock& lock, NodeRequestParams& params,
                          const std::shared_ptr<NodeManifest>& node);
    // Tighter limits for a node tried to learn its speed; its retries are free.
    void SetExplorationParams(const Lock& lock, NodeRequestParams& params,
                              const std::shared_ptr<NodeManifest>& node);

    // The optimizer lock: node choice, suggestions, statistics and the generator.
    mutable std::mutex mutex_;
    const TransferConfig config_;
    std::int64_t connectTimeoutSuggestion_;
    std::int64_t lowSpeedTimeSuggestion_;
};

}  // namespace qrn
