#include "qrn/testing/TestManifests.h"

#include "qrn/manifest/NodeManifest.h"
#include "qrn/manifest/NodeStatistics.h"
#include "qrn/testing/TestNode.h"

namespace qrn::testing {
namespace {

NodeListManifest::NodeList NumberedNodes(const std::vector<std::string>& hosts) {
    NodeListManifest::NodeList nodes;
    int n = 0;
    for (const auto& host : hosts) {
        nodes.push_back(std::make_shared<StandardNodeManifest>("node" + std::to_string(++n), host,
                                                               "/packages/", 1,
                                                               std::make_shared<NodeStatistics>()));
    }
    return nodes;
}

std::vector<std::string> Hosts(const std::vector<const TestNode*>& nodes) {
    std::vector<std::string> hosts;
    for (const TestNode* node : nodes) hosts.push_back("127.0.0.1:" + std::to_string(node->Port()));
    return hosts;
}

}  // namespace

std::uint32_t ReferenceCrc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

TestFileManifest::TestFileManifest(std::string path, std::uint64_t chunkSize,
                                   const std::string& content)
    : path_(std::move(path)), chunkSize_(chunkSize), fileSize_(content.size()) {
    const std::uint64_t chunks = GetNumChunks(chunkSize_, fileSize_);
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::uint64_t lower = GetLowerBound(i, chunkSize_, fileSize_);
        const std::uint64_t upper = GetUpperBound(i, chunkSize_, fileSize_);
        checksums_.push_back(ReferenceCrc32(content.substr(lower, upper - lower + 1)));
    }
}

TestFileManifest::TestFileManifest(std::string path, std::uint64_t size)
    : path_(std::move(path)), chunkSize_(size), fileSize_(size) {}

TestNodeList::TestNodeList(NodeList nodes) : nodes_(std::move(nodes)) {}

TestNodeList::TestNodeList(const std::vector<const TestNode*>& nodes)
    : nodes_(NumberedNodes(Hosts(nodes))) {}

TestNodeList::TestNodeList(const std::vector<std::string>& hosts) : nodes_(NumberedNodes(hosts)) {}

}  // namespace qrn::testing
