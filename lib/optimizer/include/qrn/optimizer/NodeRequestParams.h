#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qrn/manifest/NodeManifest.h"

namespace qrn {

// What the optimizer reads and fills for one chunk request. The chunk request record of the
// transfer works derives from it and supplies the chunk size. Not thread-safe: one request's
// record, used by one thread at a time.
class NodeRequestParams {
public:
    virtual ~NodeRequestParams() = default;

    // Bytes of the chunk (upper bound - lower bound + 1).
    virtual std::uint64_t ChunkSize() const = 0;

    // Nodes still to try for this chunk; never empty when the optimizer is asked.
    std::vector<std::shared_ptr<NodeManifest>> candidates;
    // Set by the optimizer.
    std::shared_ptr<NodeManifest> selectedNode;
    // A retry after this request does not count against the retry limit.
    bool retryUncounted = false;
    // The optimizer's time-out suggestions are below their maxima.
    bool timeoutsCanGrow = false;
    // The node was chosen for exploration.
    bool isExploration = false;
    // Seconds.
    std::int64_t connectTimeout = 0;
    std::int64_t timeout = 0;
    // Abort below lowSpeedLimit bytes per second for lowSpeedTime seconds.
    std::int64_t lowSpeedLimit = 0;
    std::int64_t lowSpeedTime = 0;
};

}  // namespace qrn
