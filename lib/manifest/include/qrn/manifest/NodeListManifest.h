#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qrn/manifest/Manifest.h"
#include "qrn/manifest/NodeManifest.h"

namespace qrn {

// The content nodes of a package. Not modified after Read.
class NodeListManifest : public InputManifest {
public:
    using NodeList = std::vector<std::shared_ptr<NodeManifest>>;

    virtual const NodeList& Nodes() const = 0;
    // Sum of the weights (modulo 2^64). Thread-safe.
    static std::uint64_t TotalWeight(const NodeList& nodes);
};

class StandardNodeListManifest : public NodeListManifest {
public:
    // `tree` is the whole document.
    void Read(const boost::property_tree::ptree& tree) override;
    const NodeList& Nodes() const override { return nodes_; }

private:
    NodeList nodes_;
};

}  // namespace qrn
