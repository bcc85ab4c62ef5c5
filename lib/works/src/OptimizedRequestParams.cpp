#include "detail/OptimizedRequestParams.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "qrn/common/Path.h"
#include "qrn/http/Url.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/NodeManifest.h"

#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"

namespace qrn {

namespace {

// With the encoder's own list this leaves only unreserved characters and "/" as they are.
constexpr const char* kReservedCharacters = "!*'();:@&=+$,?#[]%";

// The origin of a node's host, worked out once per thread and host: parsing the host is most
// of the cost of a chunk's URL, and a transfer asks for thousands of URLs of a few hosts.
const std::optional<std::string>& OriginOf(const std::string& scheme, const std::string& host) {
    struct Entry {
        std::string scheme;
        std::optional<std::string> origin;
    };
    constexpr std::size_t kMaxHosts = 64;
    thread_local std::unordered_map<std::string, Entry> origins;
    auto found = origins.find(host);
    if (found == origins.end() || found->second.scheme != scheme) {
        if (origins.size() >= kMaxHosts) origins.clear();
        found = origins.insert_or_assign(host, Entry{scheme, http::OriginOfAuthority(scheme, host)})
                    .first;
    }
    return found->second.origin;
}

// The sorted origins of the nodes of `list` under `scheme`, worked out once per thread and
// list: every chunk request of a transfer asks for the same ones.
std::shared_ptr<const std::vector<std::string>> NodeOrigins(
    const std::shared_ptr<const NodeListManifest>& list, const std::string& scheme) {
    thread_local std::weak_ptr<const NodeListManifest> cachedList;
    thread_local std::string cachedScheme;
    thread_local std::shared_ptr<const std::vector<std::string>> cached;
    // Compared by owner: a list freed since cannot share its control block with a new one.
    const bool same = !cachedList.expired() && !cachedList.owner_before(list) &&
                      !list.owner_before(cachedList) && cachedScheme == scheme;
    if (!same) {
        auto origins = std::make_shared<std::vector<std::string>>();
        for (const auto& node : list->Nodes()) {
            if (const auto origin = http::OriginOfAuthority(scheme, node->Host())) {
                origins->push_back(*origin);
            }
        }
        std::sort(origins->begin(), origins->end());
        cachedList = list;
        cachedScheme = scheme;
        cached = std::move(origins);
    }
    return cached;
}

}  // namespace

OptimizedRequestParams::OptimizedRequestParams(std::shared_ptr<const NodeListManifest> nodeList,
                                               const TransferParams& transferParams,
                                               std::shared_ptr<TransferSharedMapData> chunkData,
                                               std::string urlScheme)
    : nodeList(std::move(nodeList)),
      transferParams(transferParams),
      chunkData(std::move(chunkData)),
      urlScheme(std::move(urlScheme)) {
    RefreshCandidates();
}

void OptimizedRequestParams::RefreshCandidates() {
    const auto banned = [](const std::shared_ptr<NodeManifest>& node) {
        return node->Stats() && node->Stats()->Banned();
    };
    std::erase_if(candidates, banned);
    if (!candidates.empty() || !nodeList) return;
    for (const auto& node : nodeList->Nodes()) {
        if (!banned(node)) candidates.push_back(node);
    }
}

std::uint64_t OptimizedRequestParams::ChunkSize() const {
    return chunkData ? chunkData->Length() : 0;
}

std::string OptimizedRequestParams::EncodePath(const std::string& path) {
    return http::PercentEncode(path, kReservedCharacters);
}

std::string OptimizedRequestParams::ToUrl() const {
    if (!selectedNode || !chunkData) {
        throw std::invalid_argument(
            "OptimizedRequestParams::ToUrl invoked with no SelectedNode or no ChunkData");
    }
    const std::string path = selectedNode->Path() + transferParams.partnerId + "/" +
                             transferParams.packageId + "/" + transferParams.versionId + "/" +
                             file::Path::MakeRelative(chunkData->fileData->path);
    const std::string encoded = EncodePath(path);
    const std::optional<std::string>& origin = OriginOf(urlScheme, selectedNode->Host());
    if (!origin) {
        throw std::invalid_argument("OptimizedRequestParams::ToUrl: the node's host " +
                                    selectedNode->Host() + " makes no URL");
    }
    // The node path begins with "/", which takes the place of the first character.
    return *origin + "/" + (encoded.empty() ? std::string() : encoded.substr(1));
}

http::Params OptimizedRequestParams::ToHttpParams(http::WriteCallback& writer) const {
    http::Params params(ToUrl(), writer);
    params.method = http::Params::kGet;
    params.rangeStart = chunkData->lowerBound;
    params.rangeEnd = chunkData->upperBound;
    // A node that answers with more than the range (the whole file, or extra bytes) is cut
    // off there.
    if (chunkData->upperBound >= chunkData->lowerBound) {
        params.maxBodySize = chunkData->upperBound - chunkData->lowerBound + 1;
    }
    params.connectTimeout = connectTimeout;
    params.timeout = timeout;
    params.lowSpeedLimit = lowSpeedLimit;
    params.lowSpeedTime = lowSpeedTime;
    if (redirectsStayOnNodes && nodeList) params.redirectOrigins = NodeOrigins(nodeList, urlScheme);
    return params;
}

void OptimizedRequestParams::CycleCurrentNode() {
    candidates.erase(std::remove(candidates.begin(), candidates.end(), selectedNode),
                     candidates.end());
    RefreshCandidates();
}

}  // namespace qrn
