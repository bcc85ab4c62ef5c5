#include "qrn/manifest/PackageManifest.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "qrn/manifest/ManifestException.h"

#include "PackageDocument.h"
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

const std::string& PackageManifest::Channel() const {
    static const std::string kNone;
    return kNone;
}

std::uint64_t PackageManifest::TotalFileSize() const {
    std::uint64_t total = 0;
    for (const auto& file : Files()) total += file->FileSize();
    return total;
}

namespace {

const char kMalformed[] = "the package manifest is malformed: ";

void RequireNonEmpty(const std::string& value, const char* name) {
    if (value.empty()) throw ManifestParseException(std::string("<") + name + "> is empty");
}

}  // namespace

void StandardPackageManifest::Read(const boost::property_tree::ptree& tree) {
    Assemble(
        [&]() -> const boost::property_tree::ptree& {
            const auto* found = detail::FindChild(tree, "package");
            if (found == nullptr) throw ManifestParseException("<package> missing");
            return *found;
        },
        [&](const boost::property_tree::ptree& package) {
            const auto* files = detail::FindChild(package, "files");
            if (files == nullptr) throw ManifestParseException("<files> missing");
            // Counted before any is read, so a huge list costs nothing.
            if (files->size() > maxFiles_) throw detail::TooManyFiles(maxFiles_);
            for (const auto& [key, child] : *files) {
                if (key != "file") throw detail::NotAFile(key);
                auto file = std::make_shared<StandardFileManifest>();
                file->Read(child);
                files_.push_back(std::move(file));
            }
        });
}

void StandardPackageManifest::ReadXml(std::stringstream& in, const ParseStep& step) {
    // Read in one pass: a tree of a long file list would take many times the text's size.
    detail::PackageDocument document(maxFiles_);
    step([&] { document.Parse(in.view()); });
    Assemble(
        [&]() -> const boost::property_tree::ptree& {
            if (document.Package() == nullptr) throw ManifestParseException("<package> missing");
            return *document.Package();
        },
        [&](const boost::property_tree::ptree& package) {
            if (!document.HasFileList()) {
                // An attribute of that name is a list without children.
                if (detail::FindChild(package, "files") == nullptr) {
                    throw ManifestParseException("<files> missing");
                }
                return;
            }
            if (document.FileListSize() > maxFiles_) throw detail::TooManyFiles(maxFiles_);
            if (document.FileListError()) std::rethrow_exception(document.FileListError());
            files_ = document.TakeFiles();
        });
}

void StandardPackageManifest::Assemble(
    const std::function<const boost::property_tree::ptree&()>& findPackage,
    const std::function<void(const boost::property_tree::ptree&)>& readFiles) {
    try {
        const boost::property_tree::ptree& package = findPackage();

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
        channel_ = detail::OptionalText(package, "channel", "");

        if (const auto* version = detail::FindChild(package, "version")) {
            try {
                version_ = std::make_unique<PackageVersionManifest>(*version);
            } catch (const ManifestException&) {
                throw ManifestParseException("<version> is malformed");
            }
        }

        files_.clear();
        readFiles(package);

        RequireNonEmpty(id_, "id");
        RequireNonEmpty(name_, "name");
        RequireNonEmpty(partnerId_, "partnerId");
        RequireNonEmpty(versionId_, "versionId");
        CheckAliases();
    } catch (const ManifestParseException& e) {
        throw ManifestParseException(kMalformed +
                                     std::string(e.what()[0] ? e.what() : "unreadable"));
    } catch (const std::exception&) {
        throw ManifestParseException(kMalformed + std::string("unreadable"));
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
    if (!runPath_.empty() && !runFile_) {
        throw ManifestParseException(kMalformed + std::string("run file ") +
                                     detail::Quoted(runPath_) + " is not listed");
    }

    if (version_ && version_->id != versionId_) {
        throw ManifestParseException(kMalformed + std::string("version ") +
                                     detail::Quoted(version_->id) + " differs from versionId " +
                                     detail::Quoted(versionId_));
    }
    if (version_ && version_->run != runPath_) {
        throw ManifestParseException(kMalformed + std::string("version run ") +
                                     detail::Quoted(version_->run) + " differs from run " +
                                     detail::Quoted(runPath_));
    }
}

void StandardPackageManifest::CheckAliases() const {
    // Two spellings of one file would be written by two works at once and verified against two
    // sets of checksums; a file that is also a folder cannot be delivered at all.
    // Each file's key with its place in the list, sorted: equal keys end up side by side, in the
    // list's order, and the keys below a folder's right after it.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i) {
        keys.emplace_back(StandardFileManifest::PathKey(files_[i]->Path()), i);
    }
    std::sort(keys.begin(), keys.end());
    const auto path = [&](std::size_t i) -> const std::string& { return files_[i]->Path(); };

    // The first file in the list that repeats an earlier one is named, with the earliest.
    std::optional<std::pair<std::size_t, std::size_t>> repeat;
    std::size_t first = 0;  // where the run of keys equal to keys[i] begins
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (keys[i].first != keys[first].first) {
            first = i;
        } else if (!repeat || keys[i].second < repeat->second) {
            repeat.emplace(keys[first].second, keys[i].second);
        }
    }
    if (repeat) {
        throw ManifestParseException("file " + detail::Quoted(path(repeat->second)) +
                                     " is the same file as " + detail::Quoted(path(repeat->first)));
    }

    for (auto key = keys.begin(); key != keys.end(); ++key) {
        // Every key below `key` begins with key + "/", so the first of them is the first key
        // not less than that.
        const std::string folder = key->first + '/';
        const auto below = std::lower_bound(
            key + 1, keys.end(), folder,
            [](const auto& other, const std::string& text) { return other.first < text; });
        if (below != keys.end() && below->first.starts_with(folder)) {
            throw ManifestParseException("file " + detail::Quoted(path(key->second)) +
                                         " is also the folder of " +
                                         detail::Quoted(path(below->second)));
        }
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
