#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qrn/common/TransferConfig.h"
#include "qrn/publish/Signing.h"
#include "qrn/service/TransferService.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

namespace qrn::testing {

// A package as a publisher would put it on the nodes: files with their bytes, cut into chunks
// of one size, described by the package manifest document.
struct PublishedPackage {
    std::string partnerId = "partner";
    std::string packageId = "package";
    std::string versionId = "1.0";
    std::uint64_t chunkSize = 16 * 1024;
    std::string runPath;
    bool active = true;
    // "Whitelist" or "Blacklist" with countries; empty for no version policy.
    std::string policy;
    std::vector<std::string> countries;
    // Relative path to bytes, in document order.
    std::vector<std::pair<std::string, std::string>> files;
    // Whether the manifest gives the files' digests, as publishers do now (older manifests do
    // not).
    bool digests = true;
    // When set, Publish serves the detached signatures this key makes of the manifest documents
    // too; and of the node list, with `nodeListSigner`.
    std::shared_ptr<const publish::SigningKey> manifestSigner;
    std::shared_ptr<const publish::SigningKey> nodeListSigner;

    // Both signers.
    void SignWith(std::shared_ptr<const publish::SigningKey> key) {
        manifestSigner = key;
        nodeListSigner = std::move(key);
    }
    // The document of the version, or with `current` that of the current version (which names
    // the "current" channel).
    std::string ManifestXml(bool current = false) const;
    std::uint64_t TotalBytes() const;
    // The node path of a file, percent-encoded as the chunk requests send it.
    std::string NodePath(const std::string& file) const;
};

// Bytes that differ from file to file, so that a chunk written at the wrong place shows.
std::string PatternBytes(std::size_t size, unsigned seed);

// Three content nodes, a manifest node (which also answers the geolocation and takes the
// analytics posts), a temp application-data folder for the store and logs, and a temp
// destination. Everything on 127.0.0.1.
class ServiceFixture : public ::testing::Test {
protected:
    static constexpr int kNodes = 3;

    void SetUp() override;
    void TearDown() override;

    // A configuration pointed at the test nodes, with short time limits.
    TransferConfig Config() const;
    // Puts the package's manifest on the manifest node, the node list naming `nodes` (all by
    // default), and the files on those nodes.
    void Publish(const PublishedPackage& package, std::vector<int> nodes = {0, 1, 2},
                 bool withNodeList = true);
    // The standard package of these tests: run file, empty file, odd sizes, nested folders, a
    // name with a space and non-ASCII letters.
    static PublishedPackage StandardPackage();

    // Polls until `done` holds for the status (or a generous deadline passes) and returns the
    // last status.
    static TransferStatus WaitFor(const TransferContract& service, const std::string& id,
                                  const std::function<bool(const TransferStatus&)>& done,
                                  std::chrono::seconds deadline = std::chrono::seconds(60));
    static TransferStatus WaitForState(const TransferContract& service, const std::string& id,
                                       TransferState state);

    // Initializes, waits for Initialized and starts into `dest`.
    TransferStatus InitializeAndStart(TransferService& service, const PublishedPackage& package,
                                      const std::string& dest);
    // Every file of the package is in `dest` with exactly its bytes.
    static void ExpectDelivered(const PublishedPackage& package, const std::string& dest);
    // Chunk requests (GET below /packages/) each content node received.
    std::vector<int> ChunkRequests() const;
    int TotalChunkRequests() const;

    TempDir appData;
    TempDir dest;
    std::unique_ptr<TestNode> manifestNode;
    std::vector<std::unique_ptr<TestNode>> nodes;
};

}  // namespace qrn::testing
