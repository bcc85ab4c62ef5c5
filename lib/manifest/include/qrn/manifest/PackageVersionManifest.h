#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qrn/manifest/Manifest.h"

namespace qrn {

// The optional country policy of a package version. Immutable after Read.
class PackageVersionManifest : public InputManifest {
public:
    enum class Policy : std::uint8_t { Unset = 0, None = 1, Whitelist = 2, Blacklist = 3 };

    PackageVersionManifest() = default;
    // Reads `tree` (the `version` element).
    explicit PackageVersionManifest(const boost::property_tree::ptree& tree) { Read(tree); }

    void Read(const boost::property_tree::ptree& tree) override;

    // "" -> Unset, "None", "Whitelist", "Blacklist" (exact case); anything else throws
    // ManifestParseException. Thread-safe.
    Policy ToPolicy(const std::string& text) const;

    // Must equal the package's versionId.
    std::string id;
    // Must equal the package's run path.
    std::string run;
    Policy policy = Policy::Unset;
    // Two-character codes, in document order; compared case-sensitively.
    std::vector<std::string> countryCodes;
};

}  // namespace qrn
