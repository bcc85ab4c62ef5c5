/*
 * Finds out which files a package version consists of and removes them from a folder.
 * FetchPackageFiles returns the paths as the manifest gives them; DeletePackageFiles takes such a
 * list, skips paths that lead out of the folder by their spelling, and clears parent folders that
 * end up empty. Fetching reports trouble by throwing, while deleting carries on past a file it
 * cannot remove.
 */
#include "PackageFiles.h"

#include <ctime>
#include <set>
#include <stdexcept>

#include <boost/filesystem.hpp>

#include "qrn/http/CurlRequestFactory.h"
#include "qrn/http/posix/ProxyFactoryImpl.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/ManifestSerialStore.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/PackageManifestFactory.h"

namespace fs = boost::filesystem;

namespace qrn::cli {

std::vector<std::string> FetchPackageFiles(const TransferConfig& config,
                                           const std::string& partnerId,
                                           const std::string& packageId,
                                           const std::string& versionId) {
    http::posix::ProxyFactoryImpl proxies(config.proxyTimeouts[0], config.proxyTimeouts[2],
                                          config.proxyTimeouts[2], config.proxyTimeouts[3]);
    http::CurlRequestFactory requests(proxies);
    XmlHttpPackageManifestFactory factory(config.manifestHost, requests,
                                          config.manifestConnectTimeout, config.manifestTimeout);
    // A question mark stands for no particular version and becomes an empty string for the locator
    // and the signed request.
    const std::string version = versionId == "?" ? std::string() : versionId;
    const std::string locator = HttpPackageManifestFactory::GetLocator(packageId, version);
    std::shared_ptr<const PackageManifest> package;
    try {
        if (config.publicEdKeys.empty()) {
            package = factory.GetManifest(locator);
        } else {
            // Only the publisher names files to delete. An older version is what the transfer
            // may have been, so no downgrade is refused here.
            const ManifestTrust trust(config.publicEdKeys,
                                      ManifestSerialStore::Resolve(config.manifestSerialsPath),
                                      true);
            package =
                factory.GetSignedManifest(locator, nullptr, trust, {partnerId, packageId, version},
                                          ::time(nullptr), [](const auto&) {});
        }
    } catch (const ManifestTrustException& e) {
        // A trust failure keeps its own reason in the message. The general handler below drops the
        // reason and leaves a null package for the next check to report.
        throw std::runtime_error("the manifest of package " + packageId +
                                 " is refused: " + e.what());
    } catch (const std::exception&) {
        package = nullptr;
    }
    // A manifest naming another partner or package is treated like an unreadable one, since its
    // list would lead to deleting the wrong files.
    if (!package || package->PartnerId() != partnerId || package->Id() != packageId) {
        throw std::runtime_error("the manifest of package " + packageId + " version " + versionId +
                                 " cannot be read from " + config.manifestHost);
    }
    std::vector<std::string> files;
    for (const auto& file : package->Files()) {
        files.push_back(file->Path());
    }
    return files;
}

std::size_t DeletePackageFiles(const std::string& folder, const std::vector<std::string>& files) {
    const fs::path root = fs::absolute(folder).lexically_normal();
    // A set holds each folder once and sorts a before a/b, so walking it backwards reaches
    // children before their parents.
    std::set<fs::path> parents;
    std::size_t deleted = 0;
    for (const auto& file : files) {
        const fs::path path = (root / file).lexically_normal();
        const fs::path relative = path.lexically_relative(root);
        // With the folder /data/pkg, the entry a/../../x normalizes to /data/x; its relative form
        // ../x starts with two dots, so it is skipped.
        if (relative.empty() || *relative.begin() == "..") {
            continue;  // not below the folder
        }
        boost::system::error_code error;
        // symlink_status does not follow a link at the last step, so a link in the file's own
        // place is left. Missing files and failed removals are not counted.
        if (fs::is_regular_file(fs::symlink_status(path, error)) && fs::remove(path, error)) {
            ++deleted;
        }
        // For a/b/c.txt this collects a/b and a, even if the file was already gone. The length
        // test stops the climb when an entry names the folder itself, because its parent is
        // already above the root.
        for (fs::path p = path.parent_path(); p != root && p.string().size() > root.string().size();
             p = p.parent_path()) {
            parents.insert(p);
        }
    }
    // Deepest first, so that a folder emptied by its children goes too.
    for (auto it = parents.rbegin(); it != parents.rend(); ++it) {
        boost::system::error_code error;
        if (fs::is_directory(*it, error) && fs::is_empty(*it, error)) {
            fs::remove(*it, error);
        }
    }
    return deleted;
}

}  // namespace qrn::cli
