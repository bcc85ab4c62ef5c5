#include "qrn/manifest/PackageManifest.h"

#include <algorithm>

#include "qrn/manifest/ManifestException.h"

#include "TreeReading.h"

namespace qrn {
namespace {

// An optional unsigned number; 0 when absent, ManifestParseException when not a number.
std::uint64_t ReadOptionalNumber(const boost::property_tree::ptree& tree, const char* name) {
    const auto* child = detail::FindChild(tree, name);
    if (child == nullptr) return 0;
    const auto value = detail::ParseUnsigned(child->data());
    if (!value) throw ManifestParseException();
    return *value;
}

}  // namespace

std::uint64_t PackageManifest::TotalFileSize() const {
    std::uint64_t total = 0;
    for (const auto& file : Files()) total += file->FileSize();
    return total;
}

void StandardPackageManifest::Read(const boost::property_tree::ptree& tree) {
    try {
        const auto* found = detail::FindChild(tree, "package");
        if (found == nullptr) throw ManifestParseException();
        const boost::property_tree::ptree package = *found;

        id_ = detail::RequiredText(package, "id");
        name_ = detail::RequiredText(package, "name");
        partnerId_ = detail::RequiredText(package, "partnerId");
        versionId_ = detail::RequiredText(package, "versionId");
        runPath_ = detail::OptionalText(package, "run", "");
        active_ = true;
        if (const auto* isActive = detail::FindChild(package, "isActive")) {
            const std::string& text = isActive->data();
            if (text == "false" || text == "0") active_ = false;
        }

        // Optional: documents of publishers that do not sign carry neither.
        serial_ = ReadOptionalNumber(package, "serial");
        expires_ = ReadOptionalNumber(package, "expires");

        if (const auto* version = detail::FindChild(package, "version")) {
            version_ = std::make_unique<PackageVersionManifest>(*version);
        }

        files_.clear();
        const auto* files = detail::FindChild(package, "files");
        if (files == nullptr) throw ManifestParseException();
        for (const auto& [key, child] : *files) {
            if (key != "file") throw ManifestParseException();
            auto file = std::make_shared<StandardFileManifest>();
            file->Read(child);
            files_.push_back(std::move(file));
        }
    } catch (const std::exception&) {
        throw ManifestParseException();
    }

    if (id_.empty() || name_.empty() || partnerId_.empty() || versionId_.empty()) {
        throw ManifestParseException();
    }

    runFile_.reset();
    sequentialFiles_.clear();
    parallelFiles_.clear();
    for (const auto& file : files_) {
        if (file->Path() == runPath_) {
            runFile_ = file;
            sequentialFiles_.push_back(file);
        } else {
            parallelFiles_.push_back(file);
        }
    }
    if (!runPath_.empty() && !runFile_) throw ManifestParseException();

    if (version_ && (version_->id != versionId_ || version_->run != runPath_)) {
        throw ManifestParseException();
    }
}

bool StandardPackageManifest::AllowsCountry(const std::string& country) const {
    if (!version_) return true;
    using Policy = PackageVersionManifest::Policy;
    if (version_->policy == Policy::None || version_->policy == Policy::Unset) return true;
    const auto count =
        std::count(version_->countryCodes.begin(), version_->countryCodes.end(), country);
    if (version_->policy == Policy::Whitelist) return count != 0;
    return count == 0;
}

}  // namespace qrn
