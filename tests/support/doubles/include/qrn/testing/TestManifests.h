#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/NodeListManifest.h"

namespace qrn::testing {

class TestNode;

// Bitwise reference CRC-32, independent of the library's.
std::uint32_t ReferenceCrc32(const std::string& bytes);

// A file of a package given in code.
class TestFileManifest : public FileManifest {
public:
    // With the chunk checksums of `content`.
    TestFileManifest(std::string path, std::uint64_t chunkSize, const std::string& content);
    // `size` bytes in one chunk, without checksums: for readers of the sizes only.
    TestFileManifest(std::string path, std::uint64_t size);

    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Path() const override { return path_; }
    const std::uint64_t& ChunkSize() const override { return chunkSize_; }
    const std::uint64_t& FileSize() const override { return fileSize_; }
    const std::vector<std::uint32_t>& Checksums() const override { return checksums_; }
    const std::string& EdSignature() const override { return edSignature_; }

private:
    std::string path_;
    std::uint64_t chunkSize_;
    std::uint64_t fileSize_;
    std::vector<std::uint32_t> checksums_;
    std::string edSignature_;
};

// A node list given in code.
class TestNodeList : public NodeListManifest {
public:
    explicit TestNodeList(NodeList nodes);
    // The nodes "node1", "node2", ... at the test nodes' addresses.
    explicit TestNodeList(const std::vector<const TestNode*>& nodes);
    // The same at explicit hosts (nothing need listen there).
    explicit TestNodeList(const std::vector<std::string>& hosts);

    void Read(const boost::property_tree::ptree&) override {}
    const NodeList& Nodes() const override { return nodes_; }

private:
    NodeList nodes_;
};

}  // namespace qrn::testing
