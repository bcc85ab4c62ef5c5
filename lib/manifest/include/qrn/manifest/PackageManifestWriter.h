#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qrn/manifest/Checksums.h"
#include "qrn/manifest/PackageVersionManifest.h"

namespace qrn {

class StandardPackageManifest;

// What a package manifest document says, field for field: what a publisher writes and what the
// reader gives back. A plain value.
struct PackageDescription {
    struct File {
        std::string path;
        std::uint64_t chunkSize = 0;
        std::uint64_t size = 0;
        std::vector<std::uint32_t> checksums;
        // Both empty for a file without digests.
        std::vector<Sha256Digest> chunkDigests;
        std::optional<Sha256Digest> digest;

        bool operator==(const File&) const = default;
    };

    std::string id;
    std::string name;
    std::string partnerId;
    std::string versionId;
    // Empty for no run file.
    std::string runPath;
    bool active = true;
    // 0 for none.
    std::uint64_t serial = 0;
    std::uint64_t expires = 0;
    // Empty for none.
    std::string channel;
    // A version element with the policy and its countries; nothing for none.
    std::optional<PackageVersionManifest::Policy> policy;
    std::vector<std::string> countryCodes;
    std::vector<File> files;

    bool operator==(const PackageDescription&) const = default;

    // What a manifest read from a document says. Thread-safe.
    static PackageDescription Of(const StandardPackageManifest& manifest);
};

// The package manifest document of `package`, as StandardPackageManifest reads it. Thread-safe.
std::string WritePackageManifest(const PackageDescription& package);

// Element text for XML: & < > " ' escaped. Thread-safe.
std::string XmlEscape(std::string_view text);

}  // namespace qrn
