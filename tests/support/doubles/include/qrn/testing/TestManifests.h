#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/PackageManifest.h"

namespace qrn::testing {

class TestNode;

// Bitwise reference CRC-32, independent of the library's.
std::uint32_t ReferenceCrc32(const std::string& bytes);

// A file of a package given in code.
class TestFileManifest : public FileManifest {
public:
    // With the chunk checksums and digests of `content`.
    TestFileManifest(std::string path, std::uint64_t chunkSize, const std::string& content);
    // `size` bytes in one chunk, without checksums: for readers of the sizes only.
    TestFileManifest(std::string path, std::uint64_t size);

    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Path() const override { return path_; }
    const std::uint64_t& ChunkSize() const override { return chunkSize_; }
    const std::uint64_t& FileSize() const override { return fileSize_; }
    const std::vector<std::uint32_t>& Checksums() const override { return checksums_; }
    const std::vector<Sha256Digest>& ChunkDigests() const override { return chunkDigests_; }
    const std::optional<Sha256Digest>& Digest() const override { return digest_; }

private:
    std::string path_;
    std::uint64_t chunkSize_;
    std::uint64_t fileSize_;
    std::vector<std::uint32_t> checksums_;
    std::vector<Sha256Digest> chunkDigests_;
    std::optional<Sha256Digest> digest_;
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

// A package whose files and contents are given in code.
class TestPackage : public PackageManifest {
public:
    TestPackage(std::string partnerId, std::string id, std::string versionId)
        : partnerId_(std::move(partnerId)), id_(std::move(id)), versionId_(std::move(versionId)) {}
    // Adds a file; the run file goes to the sequential list.
    TestPackage& Add(const std::string& path, const std::string& content, std::uint64_t chunkSize,
                     bool runFile = false);
    // Adds a file of `size` bytes without content or checksums: for readers of the sizes only.
    TestPackage& AddOfSize(const std::string& path, std::uint64_t size, bool runFile = false);

    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Id() const override { return id_; }
    const std::string& Name() const override { return id_; }
    const std::string& PartnerId() const override { return partnerId_; }
    const std::string& VersionId() const override { return versionId_; }
    bool Active() const override { return true; }
    const FileList& Files() const override { return files_; }
    const FileList& SequentialFiles() const override { return sequential_; }
    const FileList& ParallelFiles() const override { return parallel_; }
    const std::string& RunPath() const override { return runPath_; }
    std::shared_ptr<const FileManifest> RunFile() const override { return runFile_; }
    bool AllowsCountry(const std::string&) const override { return true; }

    // The contents of the files added with content, by path.
    const std::map<std::string, std::string>& Contents() const { return contents_; }
    // The package manifest document; a policy ("Whitelist", "Blacklist") with its countries
    // adds a version element.
    std::string ToXml(const std::string& policy = "",
                      const std::vector<std::string>& countries = {}, bool active = true) const;
    // Serves the document where the package manifest factory looks for it.
    void ServeManifestOn(TestNode& node, const std::string& xml) const;

private:
    void Place(std::shared_ptr<const FileManifest> file, bool runFile);

    std::string partnerId_, id_, versionId_, runPath_;
    FileList files_, sequential_, parallel_;
    std::shared_ptr<const FileManifest> runFile_;
    std::map<std::string, std::string> contents_;
};

// The node list document naming `nodes`.
std::string NodeListXml(const std::vector<const TestNode*>& nodes);

}  // namespace qrn::testing
