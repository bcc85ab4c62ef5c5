#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qrn/manifest/NodeManifest.h"

namespace qrn {

// Statistics per node host, each created on first use as a copy of a prototype. Nodes with the
// same host share one object. Not thread-safe: the owner guards it.
template <typename T>
class NodeStatisticsCollection {
public:
    explicit NodeStatisticsCollection(const T& prototype) : prototype_(prototype) {}

    std::shared_ptr<T> Get(const NodeManifest& node) {
        auto& entry = byHost_[node.Host()];
        if (!entry) entry = std::make_shared<T>(prototype_);
        return entry;
    }

    // Clears `out`, then appends the entry of each node in order.
    void Get(const std::vector<std::shared_ptr<NodeManifest>>& nodes,
             std::vector<std::shared_ptr<T>>& out) {
        out.clear();
        out.reserve(nodes.size());
        for (const auto& node : nodes) out.push_back(Get(*node));
    }

    std::size_t Size() const { return byHost_.size(); }

private:
    T prototype_;
    std::unordered_map<std::string, std::shared_ptr<T>> byHost_;
};

}  // namespace qrn
