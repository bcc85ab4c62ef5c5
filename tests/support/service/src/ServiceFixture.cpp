/*
 * Runs loopback servers for transfer tests and fills them with packages. A package's file bytes
 * are turned into manifest documents, Publish puts those on the manifest node and the bytes on
 * content nodes, and Config yields a configuration that points at the manifest node. SetUp has to
 * come before both, as they read the ports of the nodes it creates. The other helpers drive a
 * service by polling its status, compare delivered files with the package's bytes and count the
 * requests the content nodes logged.
 */
#include "qrn/testing/ServiceFixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include <boost/crc.hpp>
#include <boost/filesystem/operations.hpp>

#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/PackageManifestWriter.h"
#include "qrn/publish/Publisher.h"

namespace qrn::testing {

namespace {

// Unreserved characters and "/" stay; everything else is sent as %XX.
std::string PercentEncode(const std::string& path) {
    std::ostringstream out;
    // The loop variable is unsigned so that bytes above 0x7F reach isalnum and the int cast as 128
    // to 255; a negative value is undefined for isalnum and would print as eight hex digits.
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out << c;
        } else {
            // std::setw lasts for one insertion, so it is set again for each byte. The two UTF-8
            // bytes of "ä" become %C3%A4, and a tab becomes %09.
            out << '%' << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
                << static_cast<int>(c);
        }
    }
    return out.str();
}

}  // namespace

std::string PatternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The seed alone fixes the sequence, through unsigned arithmetic that wraps, so a test can
    // make the same bytes again to compare them.
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly: the lowest
        // byte would cycle after at most 256 steps.
        b = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The manifest document as the publisher writes it.
std::string PublishedPackage::ManifestXml(bool current) const {
    publish::PublishOptions options;
    options.partnerId = partnerId;
    options.packageId = packageId;
    options.versionId = versionId;
    options.name = "Test package";
    options.chunkSize = chunkSize;
    options.runPath = runPath;
    options.active = active;
    if (policy == "Whitelist") options.policy = publish::CountryPolicy::Whitelist;
    if (policy == "Blacklist") options.policy = publish::CountryPolicy::Blacklist;
    options.countryCodes = countries;
    std::vector<publish::PublishedFile> published;
    for (const auto& [path, bytes] : files) {
        ChunkSummer summer(chunkSize);
        summer.Add(bytes.data(), bytes.size());
        publish::PublishedFile file{path, summer.Take()};
        // An independent CRC: the summer's is the library's own.
        file.sums.checksums.clear();
        // One CRC-32 for each chunk, the last covering what remains: 40000 bytes in chunks of
        // 16384 give CRCs over 16384, 16384 and 7232 bytes. An empty file gets none. chunkSize
        // must not be zero, or offset would never advance.
        for (std::size_t offset = 0; offset < bytes.size(); offset += chunkSize) {
            boost::crc_32_type crc;
            crc.process_bytes(bytes.data() + offset,
                              std::min<std::size_t>(chunkSize, bytes.size() - offset));
            file.sums.checksums.push_back(crc.checksum());
        }
        // Only the digests are dropped; the chunk checksums stay in the manifest either way.
        if (!digests) {
            file.sums.chunkDigests.clear();
            file.sums.digest.reset();
        }
        published.push_back(std::move(file));
    }
    PackageDescription description = publish::Publisher::Describe(options, published);
    // The channel is the one difference between the current document and that of the version.
    if (current) description.channel = kCurrentChannel;
    return WritePackageManifest(description);
}

std::uint64_t PublishedPackage::TotalBytes() const {
    std::uint64_t total = 0;
    for (const auto& file : files) {
        total += file.second.size();
    }
    return total;
}

std::string PublishedPackage::NodePath(const std::string& file) const {
    // The encoder leaves slashes alone, so the whole path can go through it and nested folders
    // stay separate segments.
    return PercentEncode("/packages/" + partnerId + "/" + packageId + "/" + versionId + "/" + file);
}

void ServiceFixture::SetUp() {
    // The store and the logs go below the application-data folder: keep them in a temp folder.
    setenv("XDG_DATA_HOME", appData.Path().c_str(), 1);
    // A proxy named in the environment could take requests meant for 127.0.0.1. The change is
    // process-wide, so it holds for the services a test creates later.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "auto_proxy"}) {
        unsetenv(name);
    }
    manifestNode = std::make_unique<TestNode>();
    // Config points geolocationUrl here, so a test of country policies picks its countries
    // relative to SE.
    manifestNode->AddFile("/geo-location",
                          R"({"ip":"127.0.0.1","country_code":"SE","country_name":"Sweden"})");
    for (int i = 0; i < kNodes; ++i) {
        nodes.push_back(std::make_unique<TestNode>());
    }
}

void ServiceFixture::TearDown() {
    for (auto& node : nodes) {
        node->Stop();
    }
    manifestNode->Stop();
}

TransferConfig ServiceFixture::Config() const {
    TransferConfig config(2);
    config.manifestHost = "127.0.0.1:" + std::to_string(manifestNode->Port());
    config.geolocationUrl = manifestNode->Url("/geo-location");
    config.analyticsEventsHost = "127.0.0.1:" + std::to_string(manifestNode->Port());
    config.analyticsTransferHost = config.analyticsEventsHost;
    // Relative paths, which end up below the temp folder that SetUp names in XDG_DATA_HOME.
    config.transfersPath = "qrn-test/transfers";
    config.logsPath = "qrn-test/logs";
    config.manifestConnectTimeout = 5;
    config.manifestTimeout = 10;
    config.geolocationConnectTimeout = 5;
    config.geolocationTimeout = 10;
    config.analyticsConnectTimeout = 5;
    config.analyticsTimeout = 10;
    config.connectTimeoutMin = 2;
    config.connectTimeoutMax = 4;
    config.explorationConnectTimeout = 2;
    config.lowSpeedTimeMin = 1;
    config.lowSpeedTimeMax = 2;
    config.explorationLowSpeedTime = 1;
    config.rateWindow = 1;
    config.transferThreads = 8;
    return config;
}

void ServiceFixture::Publish(const PublishedPackage& package, std::vector<int> on,
                             bool withNodeList) {
    // Version 1.0 of "package" is served as /manifests/package/current.xml and
    // /manifests/package/1.0.xml. The two texts differ, so each is signed on its own.
    for (const bool current : {true, false}) {
        const std::string xml = package.ManifestXml(current);
        const std::string path = "/manifests/" + package.packageId + "/" +
                                 (current ? std::string("current") : package.versionId) + ".xml";
        manifestNode->AddFile(path, xml);
        if (package.manifestSigner) {
            manifestNode->AddFile(path + ".sig", package.manifestSigner->SignManifest(xml));
        }
    }
    // Entries of `on` index the content nodes and must lie between 0 and kNodes - 1.
    std::vector<publish::NodeSpec> specs;
    for (int i : on)
        specs.push_back(publish::NodeSpec::Parse("127.0.0.1:" + std::to_string(nodes[i]->Port())));
    if (withNodeList) {
        const std::string path = "/nodes/" + package.partnerId + ".xml";
        const std::string xml = publish::Publisher::NodeListXml(specs);
        manifestNode->AddFile(path, xml);
        // The partner ID goes into this signature along with the document, while a manifest is
        // signed by its text alone.
        if (package.nodeListSigner) {
            manifestNode->AddFile(path + ".sig",
                                  package.nodeListSigner->SignNodeList(package.partnerId, xml));
        }
    }
    for (int i : on) {
        for (const auto& [path, bytes] : package.files) {
            nodes[i]->AddFile(package.NodePath(path), bytes);
        }
    }
}

PublishedPackage ServiceFixture::StandardPackage() {
    // With the default chunks of 16384 bytes, the sizes cover no chunk at all, a single partial
    // chunk (12345 and 999), exactly three full chunks (49152), and full chunks with a remainder:
    // 200001 is twelve chunks and 3393 bytes.
    PublishedPackage package;
    package.runPath = "bin/run me";
    package.files = {
        {"bin/run me", PatternBytes(40000, 1)},
        {"empty.dat", ""},
        {"data/odd.bin", PatternBytes(12345, 2)},
        {"data/deep/nested/exact.bin", PatternBytes(3 * 16 * 1024, 3)},
        {"docs/read me \xc3\xa4\xc3\xb6 \xe2\x82\xac.txt", PatternBytes(999, 4)},
        {"data/large.bin", PatternBytes(200001, 5)},
    };
    return package;
}

TransferStatus ServiceFixture::WaitFor(const TransferContract& service, const std::string& id,
                                       const std::function<bool(const TransferStatus&)>& done,
                                       std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    TransferStatus status = service.GetTransferStatus(id);
    // Running out of time is not reported: the caller gets the last status and has to check it.
    while (!done(status) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = service.GetTransferStatus(id);
    }
    return status;
}

TransferStatus ServiceFixture::WaitForState(const TransferContract& service, const std::string& id,
                                            TransferState state) {
    return WaitFor(service, id, [state](const TransferStatus& s) {
        // An error that cannot be retried ends the wait early, since the wanted state is then not
        // expected any more. The returned state can therefore differ from the one asked for.
        return s.state == state || (s.error != TransferError::None && !s.retryable);
    });
}

TransferStatus ServiceFixture::InitializeAndStart(TransferService& service,
                                                  const PublishedPackage& package,
                                                  const std::string& destPath) {
    const TransferStatus initializing =
        service.InitializeTransfer(package.partnerId, package.packageId);
    // ASSERT macros need a function returning void, so these are EXPECT checks, and StartTransfer
    // is called even when one of them fails.
    EXPECT_EQ(initializing.state, TransferState::Initializing);
    const TransferStatus initialized =
        WaitForState(service, initializing.transferId, TransferState::Initialized);
    EXPECT_EQ(initialized.state, TransferState::Initialized);
    EXPECT_EQ(initialized.error, TransferError::None);
    return service.StartTransfer(initializing.transferId, destPath);
}

void ServiceFixture::ExpectDelivered(const PublishedPackage& package, const std::string& destPath) {
    for (const auto& [path, bytes] : package.files) {
        SCOPED_TRACE(path);
        std::ifstream in(destPath + "/" + path, std::ios::binary);
        // A file that cannot be opened ends the check here, while differing contents let the loop
        // go on to the next file.
        ASSERT_TRUE(in.good());
        std::ostringstream content;
        // Inserting an empty buffer sets failbit on `content`, but its string is still empty, so
        // an empty file compares equal.
        content << in.rdbuf();
        EXPECT_TRUE(content.str() == bytes) << "contents differ";
    }
}

std::vector<int> ServiceFixture::ChunkRequests() const {
    std::vector<int> counts;
    for (const auto& node : nodes) {
        int count = 0;
        for (const auto& request : node->Requests()) {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (request.method == "GET" && request.path.rfind("/packages/", 0) == 0) {
                ++count;
            }
        }
        counts.push_back(count);
    }
    return counts;
}

int ServiceFixture::TotalChunkRequests() const {
    int total = 0;
    for (int count : ChunkRequests()) {
        total += count;
    }
    return total;
}

}  // namespace qrn::testing
