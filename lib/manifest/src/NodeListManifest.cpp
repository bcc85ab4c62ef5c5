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
        // Counted before any node is read: every node may cost requests, so a long list is
        // refused whole rather than cut short.
        const auto count = static_cast<std::uint64_t>(std::count_if(
            list->begin(), list->end(), [](const auto& child) { return child.first == "NodeInfo"; }));
        if (count > maxNodes_) {
            throw TooManyNodesException("the node list names " + std::to_string(count) +
                                        " content nodes, more than the " +
                                        std::to_string(maxNodes_) + " this client takes");
        }
        for (const auto& [key, child] : *list) {
            if (key != "NodeInfo") continue;
            nodes_.push_back(std::make_shared<StandardNodeManifest>(child));
        }
    } catch (const TooManyNodesException&) {
        throw;
    } catch (const ManifestParseException& e) {
        nodes_.clear();
        throw ManifestParseException(e.what());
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
