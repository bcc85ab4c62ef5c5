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
    static constexpr std::uint64_t kDefaultMaxNodes = 256;

    // A list of more than `maxNodes` nodes is refused when it is read.
    explicit StandardNodeListManifest(std::uint64_t maxNodes = kDefaultMaxNodes)
        : maxNodes_(maxNodes) {}

    // `tree` is the whole document. TooManyNodesException for more than maxNodes `NodeInfo`
    // elements; ManifestParseException, with the reason when it is a node's, for the rest.
    void Read(const boost::property_tree::ptree& tree) override;
    const NodeList& Nodes() const override { return nodes_; }

private:
    std::uint64_t maxNodes_;
    NodeList nodes_;
};

}  // namespace qrn
