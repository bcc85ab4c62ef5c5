#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/http/Params.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/optimizer/NodeRequestParams.h"

namespace qrn {

namespace http {
class WriteCallback;
}  // namespace http
class NodeListManifest;
class TransferSharedMapData;

// The request record of one chunk: the nodes still to try, the node and limits the optimizer
// chose, and what the URL is built from. Used by one thread at a time; not synchronised.
class OptimizedRequestParams : public NodeRequestParams {
public:
    // Candidates start as every node of the list not banned; flags false, limits 0, no node
    // selected. The nodes are asked over `urlScheme`, "http" or "https".
    OptimizedRequestParams(std::shared_ptr<const NodeListManifest> nodeList,
                           const TransferParams& transferParams,
                           std::shared_ptr<TransferSharedMapData> chunkData,
                           std::string urlScheme = "http");

    std::uint64_t ChunkSize() const override;

    // urlScheme "://" host "/" node path, partner, package, version and file path, percent-encoded:
    // letters, digits, "-", ".", "_", "~" and "/" stay, every other byte becomes %XX.
    // std::invalid_argument without a selected node or a chunk.
    std::string ToUrl() const;
    // A ranged GET of the chunk into `writer` with the chosen limits; with
    // redirectsStayOnNodes, a redirect may only lead to the origin of a node of the list.
    http::Params ToHttpParams(http::WriteCallback& writer) const;
    // Takes the selected node off the candidates, then refreshes them.
    void CycleCurrentNode();
    // Takes the nodes banned for forged bytes off the candidates; refills them from the list's
    // nodes that are not when none is left. Empty when every node is banned.
    void RefreshCandidates();

    // The path part of a chunk URL, encoded as ToUrl encodes it. Thread-safe.
    static std::string EncodePath(const std::string& path);

    const std::shared_ptr<const NodeListManifest> nodeList;
    const TransferParams transferParams;
    const std::shared_ptr<TransferSharedMapData> chunkData;
    const std::string urlScheme;
    // Set when a publisher key is trusted: the list names every origin the chunks may come from.
    bool redirectsStayOnNodes = false;
};

}  // namespace qrn
