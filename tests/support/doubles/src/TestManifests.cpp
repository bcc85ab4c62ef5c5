/*
 * Builds package and node list manifests from values in code, and the XML documents that describe
 * them. Adding a file to a package computes its checksums and sorts it into the package's lists;
 * the document is written from those lists, so files must be added before it is made. Chunk CRCs
 * come from the bitwise reference here, while chunk bounds and SHA-256 digests come from the
 * library.
 */
#include "qrn/testing/TestManifests.h"

#include <cstdio>

#include "qrn/manifest/NodeManifest.h"
#include "qrn/manifest/NodeStatistics.h"
#include "qrn/testing/TestNode.h"

namespace qrn::testing {
namespace {

// Ids follow the order of the hosts, starting at 1, and equal hosts still get different ids. Each
// node has its own statistics object, so what is measured for one does not count for another.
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

// Copies only the port into text, so the result does not depend on the nodes staying alive. The
// pointers must not be null.
std::vector<std::string> Hosts(const std::vector<const TestNode*>& nodes) {
    std::vector<std::string> hosts;
    for (const TestNode* node : nodes) hosts.push_back("127.0.0.1:" + std::to_string(node->Port()));
    return hosts;
}

}  // namespace

// Works on the reflected form of the CRC, lowest bit first. The text "123456789" gives 0xCBF43926,
// and empty input gives 0 because the initial and final inversions cancel out.
std::uint32_t ReferenceCrc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    // The bytes are taken as unsigned: a negative char would be sign-extended and disturb the
    // upper 24 bits of the register.
    for (unsigned char c : bytes) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the lowest bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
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
        // Both bounds are inclusive, hence the + 1: bytes 4 to 7 make a chunk of four. Entry i of
        // the checksums and of the chunk digests describes the same chunk.
        const std::string chunk = content.substr(lower, upper - lower + 1);
        checksums_.push_back(ReferenceCrc32(chunk));
        chunkDigests_.push_back(Sha256::Of(chunk.data(), chunk.size()));
    }
    digest_ = Sha256::Of(content.data(), content.size());
}

// The chunk size equals the file size, which makes it a single chunk. The checksum lists stay
// empty and the whole-file digest stays unset.
TestFileManifest::TestFileManifest(std::string path, std::uint64_t size)
    : path_(std::move(path)), chunkSize_(size), fileSize_(size) {}

TestNodeList::TestNodeList(NodeList nodes) : nodes_(std::move(nodes)) {}

TestNodeList::TestNodeList(const std::vector<const TestNode*>& nodes)
    : nodes_(NumberedNodes(Hosts(nodes))) {}

TestNodeList::TestNodeList(const std::vector<std::string>& hosts) : nodes_(NumberedNodes(hosts)) {}

// Add each path once: a second call with the same path replaces the stored content but appends
// another manifest to the file lists.
TestPackage& TestPackage::Add(const std::string& path, const std::string& content,
                              std::uint64_t chunkSize, bool runFile) {
    Place(std::make_shared<TestFileManifest>(path, chunkSize, content), runFile);
    contents_[path] = content;
    return *this;
}

// Puts nothing into contents_, so Contents() has no entry for this path.
TestPackage& TestPackage::AddOfSize(const std::string& path, std::uint64_t size, bool runFile) {
    Place(std::make_shared<TestFileManifest>(path, size), runFile);
    return *this;
}

// Every file goes into files_ and into exactly one of the other two lists, which share the same
// manifest object. A later run file takes over runPath_ and runFile_, while the earlier one stays
// in the sequential list.
void TestPackage::Place(std::shared_ptr<const FileManifest> file, bool runFile) {
    files_.push_back(file);
    if (runFile) {
        runPath_ = file->Path();
        runFile_ = file;
        sequential_.push_back(file);
    } else {
        parallel_.push_back(file);
    }
}

std::string TestPackage::ToXml(const std::string& policy, const std::vector<std::string>& countries,
                               bool active) const {
    // Eight hexadecimal digits and the terminating zero.
    char hex[9];
    std::string xml = "<?xml version=\"1.0\"?>\n<package><id>" + id_ + "</id><name>" + id_ +
                      "</name><partnerId>" + partnerId_ + "</partnerId><versionId>" + versionId_ +
                      "</versionId>";
    if (!active) xml += "<isActive>false</isActive>";
    if (!runPath_.empty()) xml += "<run>" + runPath_ + "</run>";
    // The countries are written only together with a policy; with an empty policy the list is
    // ignored.
    if (!policy.empty()) {
        xml += "<version><id>" + versionId_ + "</id>";
        if (!runPath_.empty()) xml += "<run>" + runPath_ + "</run>";
        xml += "<policy>" + policy + "</policy><countryCodes>";
        for (const auto& country : countries) xml += "<countryCode>" + country + "</countryCode>";
        xml += "</countryCodes></version>";
    }
    xml += "<files>";
    for (const auto& file : files_) {
        xml += "<file><path>" + file->Path() + "</path><chunksize>" +
               std::to_string(file->ChunkSize()) + "</chunksize><size>" +
               std::to_string(file->FileSize()) + "</size><checksums>";
        for (std::uint32_t sum : file->Checksums()) {
            // The fixed width lets the sums follow each other without separators: 0x1f is written
            // as 0000001f, so every eight digits are one chunk.
            std::snprintf(hex, sizeof hex, "%08x", sum);
            xml += hex;
        }
        xml += "</checksums>";
        // Guards the dereference of the optional digest below; a file without digests gets neither
        // of the two elements.
        if (file->HasDigests()) {
            xml += "<sha256>" + DigestToHex(*file->Digest()) + "</sha256><chunkSha256>";
            for (const auto& digest : file->ChunkDigests()) xml += DigestToHex(digest);
            xml += "</chunkSha256>";
        }
        xml += "</file>";
    }
    return xml + "</files></package>";
}

// The same text is served as the current manifest and under its version: id "p" with version "2"
// gives /manifests/p/current.xml and /manifests/p/2.xml. The paths follow this package's ids even
// if the text names others.
void TestPackage::ServeManifestOn(TestNode& node, const std::string& xml) const {
    node.AddFile("/manifests/" + id_ + "/current.xml", xml);
    node.AddFile("/manifests/" + id_ + "/" + versionId_ + ".xml", xml);
}

// Numbers the nodes as NumberedNodes does, so this document and a TestNodeList made from the same
// vector agree on ids and hosts.
std::string NodeListXml(const std::vector<const TestNode*>& nodes) {
    std::string xml = "<?xml version=\"1.0\"?><ArrayOfNodeInfo>";
    int n = 0;
    for (const TestNode* node : nodes) {
        xml += "<NodeInfo><NodeId>node" + std::to_string(++n) +
               "</NodeId><Host>127.0.0.1:" + std::to_string(node->Port()) + "</Host></NodeInfo>";
    }
    return xml + "</ArrayOfNodeInfo>";
}

}  // namespace qrn::testing
