#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qrn/manifest/Checksums.h"
#include "qrn/manifest/PackageManifestWriter.h"

namespace qrn::publish {

// Every refusal of the publisher; the message is meant for the person running it.
class PublishException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One content node of the node list: HOST[:PORT][,WEIGHT[,PATH]] on the command line.
struct NodeSpec {
    std::string host;
    std::uint64_t weight = 1;
    // URL path prefix under which the node serves packages; begins and ends with "/".
    std::string path = "/packages/";

    // Throws PublishException on a malformed text. Thread-safe.
    static NodeSpec Parse(const std::string& text);
};

enum class CountryPolicy { None, Whitelist, Blacklist };

struct PublishOptions {
    static constexpr std::uint64_t kDefaultChunkSize = 4 * 1024 * 1024;

    std::string partnerId;
    std::string packageId;
    std::string versionId;
    std::string name;
    std::uint64_t chunkSize = kDefaultChunkSize;
    // Relative path of the run file inside the source folder; empty for none.
    std::string runPath;
    bool active = true;
    std::optional<CountryPolicy> policy;
    std::vector<std::string> countryCodes;
    std::vector<NodeSpec> nodes;
    // Country of the local geolocation document; empty keeps an existing one (a missing one is
    // written with "ZZ", the code for an unknown country).
    std::string geoCountry;
    // Write manifests/<package>/current.xml even when one exists already.
    bool writeCurrent = false;
    std::string outDir;
    std::string sourceDir;
    // Ed25519 key file (see Signing.h); empty for unsigned manifests. With a key, each manifest
    // document gets a detached signature beside it (its name + ".sig"); the manifest vouches
    // for the files through their digests.
    std::string signKeyFile;
    // Publication serial written into the manifest; 0: chosen by Publish as the publication
    // time in seconds, raised above every serial of the package already in the document root.
    std::uint64_t serial = 0;
    // Seconds since the epoch (UTC) after which clients refuse the signed manifest; 0: never.
    std::uint64_t expiresAt = 0;
};

// What was published for one file.
struct PublishedFile {
    // Relative path with "/" separators, as it appears in the manifest.
    std::string path;
    // Size, chunk checksums and digests, file digest.
    ChunkSummer::Sums sums;
};

struct PublishResult {
    std::vector<PublishedFile> files;
    bool wroteCurrent = false;
    bool wroteGeolocation = false;
    // The serial the manifest carries.
    std::uint64_t serial = 0;
    // Absolute paths of the documents written; signatureFile is empty when nothing is signed.
    std::string manifestFile;
    std::string signatureFile;
    std::string nodeListFile;
};

// Turns a folder into a document root as the manifest host and the content nodes serve it:
//   manifests/<package>/<version>.xml and current.xml, nodes/<partner>.xml, geo-location,
//   <node path>/<partner>/<package>/<version>/<files> (by default packages/...).
// Stateless; every operation is thread-safe as long as no two calls write the same document
// root at once.
class Publisher {
public:
    // Validates the options, copies and checksums the files and writes the documents. Files go
    // in first and the manifests last, each replaced atomically, so a client that reads a
    // manifest finds its files. Throws PublishException with a readable message.
    static PublishResult Publish(const PublishOptions& options);

    // What the package manifest of these files says. It carries options.serial and
    // options.expiresAt when they are not 0.
    static PackageDescription Describe(const PublishOptions& options,
                                       const std::vector<PublishedFile>& files);
    // The documents, as text.
    static std::string PackageManifestXml(const PublishOptions& options,
                                          const std::vector<PublishedFile>& files);
    static std::string NodeListXml(const std::vector<NodeSpec>& nodes);
    static std::string GeolocationJson(const std::string& country);

    // The sums of the file at `path` (a fresh read). Throws PublishException.
    static ChunkSummer::Sums ChunkSums(const std::string& path, std::uint64_t chunkSize);

    // Throws PublishException unless `path` is a relative file path every part of the system
    // handles the same way: valid UTF-8, no control characters, no empty, "." or ".." parts.
    static void CheckFilePath(const std::string& path);
    // The same for one identifier that becomes one URL path segment and one folder name
    // (partner, package, version). `what` names it in the message.
    static void CheckIdentifier(const std::string& value, const std::string& what);
};

}  // namespace qrn::publish
