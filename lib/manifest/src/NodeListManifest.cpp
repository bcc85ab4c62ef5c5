#include "qrn/manifest/NodeListManifest.h"

#include <algorithm>

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {

std::uint64_t NodeListManifest::TotalWeight(const NodeList& nodes) {
    std::uint64_t total = 0;
    for (const auto& node : nodes) total += node->Weight();
    return total;
}

void StandardNodeListManifest::Read(const boost::property_tree::ptree& tree) {
    nodes_.clear();
    try {
        const auto* list = detail::FindChild(tree, "ArrayOfNodeInfo");
        if (list == nullptr) throw ManifestParseException();
        for (const auto& [key, child] : *list) {
            if (key != "NodeInfo") continue;
            nodes_.push_back(std::make_shared<StandardNodeManifest>(child));
        }
    } catch (const std::exception&) {
        nodes_.clear();
        throw ManifestParseException();
    }
    if (nodes_.empty()) throw ManifestParseException();

    // Asked as "is any weight non-zero" rather than through the sum, which could wrap to 0.
    const bool anyWeight = std::any_of(nodes_.begin(), nodes_.end(),
                                       [](const auto& node) { return node->Weight() != 0; });
    if (anyWeight) {
        std::erase_if(nodes_, [](const auto& node) { return node->Weight() == 0; });
    } else {
        for (auto& node : nodes_) node->SetWeightToDefault();
    }
}

}  // namespace qrn
