/*
 * Reads the version part of a package manifest and checks its country rule. Failures of any kind
 * leave Read as a ManifestParseException without text, and fields set before the failure keep
 * their new values.
 */
#include "qrn/manifest/PackageVersionManifest.h"

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {

// The comparison is case-sensitive, so "none" is refused.
PackageVersionManifest::Policy PackageVersionManifest::ToPolicy(const std::string& text) const {
    if (text.empty()) return Policy::Unset;
    if (text == "None") return Policy::None;
    if (text == "Whitelist") return Policy::Whitelist;
    if (text == "Blacklist") return Policy::Blacklist;
    throw ManifestParseException();
}

void PackageVersionManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        id = detail::RequiredText(tree, "id");
        run = detail::OptionalText(tree, "run", "");
        policy = ToPolicy(detail::OptionalText(tree, "policy", ""));
        countryCodes.clear();
        if (const auto* codes = detail::FindChild(tree, "countryCodes")) {
            for (const auto& [key, child] : *codes) {
                if (key != "countryCode") throw ManifestParseException();
                countryCodes.push_back(child.data());
            }
        }
    } catch (const std::exception&) {
        throw ManifestParseException();
    }
    if (id.empty()) throw ManifestParseException();
    if (!countryCodes.empty()) {
        // Must run before Unset becomes None below, or codes given without a policy would pass.
        if (policy == Policy::Unset) throw ManifestParseException();
        for (const auto& code : countryCodes) {
            // Length in bytes: "US" passes, "USA" does not.
            if (code.size() != 2) throw ManifestParseException();
        }
    }
    if (policy == Policy::Unset) policy = Policy::None;
}

}  // namespace qrn
