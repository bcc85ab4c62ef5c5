#include "qrn/manifest/NodeManifest.h"

#include "qrn/http/Url.h"
#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {

StandardNodeManifest::StandardNodeManifest() : stats_(std::make_shared<NodeStatistics>()) {}

StandardNodeManifest::StandardNodeManifest(const boost::property_tree::ptree& tree)
    : StandardNodeManifest() {
    Read(tree);
}

StandardNodeManifest::StandardNodeManifest(std::string id, std::string host, std::string path,
                                           std::uint64_t weight,
                                           std::shared_ptr<NodeStatistics> stats)
    : id_(std::move(id)),
      host_(std::move(host)),
      path_(std::move(path)),
      weight_(weight),
      stats_(std::move(stats)) {}

void StandardNodeManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        id_ = detail::RequiredText(tree, "NodeId");
        host_ = detail::RequiredText(tree, "Host");
        path_ = detail::OptionalText(tree, "Path", kDefaultPath);
        weight_ = 1;
        unreadableWeight_.reset();
        if (const auto* weight = detail::FindChild(tree, "Weight")) {
            const auto value = detail::ParseUnsigned(weight->data());
            weight_ = value.value_or(1);
            if (!value) unreadableWeight_ = weight->data();
        }
        if (path_.empty() || path_.front() != '/') path_.insert(path_.begin(), '/');
        if (path_.back() != '/') path_.push_back('/');
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
    if (id_.empty() || host_.empty()) throw ManifestParseException();
    // Credentials in a host would go to the node (and to wherever it redirects) with every
    // chunk request. Said without them, so that they reach no log either.
    if (const auto at = host_.rfind('@'); at != std::string::npos) {
        throw ManifestParseException("the node list is refused: node \"" + id_ +
                                     "\" names its host " + host_.substr(at + 1) +
                                     " with user information, and credentials are never sent "
                                     "to a content node");
    }
    // Chunk URLs are the host's origin and the node's path: a host that carries a path, a query,
    // a fragment or an unusable port would make some other URL of them.
    if (!http::OriginOfAuthority("http", host_)) throw ManifestParseException();
}

std::shared_ptr<NodeManifest> StandardNodeManifest::WrapStats(
    std::shared_ptr<NodeStatistics> stats) const {
    const auto self = std::static_pointer_cast<const StandardNodeManifest>(shared_from_this());
    return std::make_shared<StandardNodeManifest>(self->id_, self->host_, self->path_,
                                                  self->weight_, std::move(stats));
}

void StandardNodeManifest::Write(boost::property_tree::ptree& tree) const {
    try {
        tree.put("Node", host_);
        tree.put("Path", path_);
        tree.put("Weight", weight_);
        if (stats_) stats_->Write(tree);
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
}

}  // namespace qrn
