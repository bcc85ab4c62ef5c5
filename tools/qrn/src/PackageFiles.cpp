#include "PackageFiles.h"

#include <stdexcept>

#include <boost/filesystem.hpp>

#include "qrn/file/Exception.h"
#include "qrn/file/posix/FilesystemImpl.h"
#include "qrn/http/CurlRequestFactory.h"
#include "qrn/http/posix/ProxyFactoryImpl.h"
#include "qrn/manifest/FileManifest.h"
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
                                          config.manifestConnectTimeout, config.manifestTimeout,
                                          config.maxPackageManifestSize, config.maxPackageFiles);
    std::shared_ptr<const PackageManifest> package;
    std::string cause;
    try {
        package = factory.GetManifest(HttpPackageManifestFactory::GetLocator(
            packageId, versionId == "?" ? std::string() : versionId));
    } catch (const std::exception& e) {
        package = nullptr;
        cause = e.what();
    }
    if (!package || package->PartnerId() != partnerId || package->Id() != packageId) {
        throw std::runtime_error("the manifest of package " + packageId + " version " + versionId +
                                 " cannot be read from " + config.manifestHost +
                                 (cause.empty() ? "" : " (" + cause + ")"));
    }
    std::vector<std::string> files;
    for (const auto& file : package->Files()) {
        files.push_back(file->Path());
    }
    return files;
}

DeleteOutcome DeletePackageFiles(const std::string& folder, const std::vector<std::string>& files) {
    const std::string root = fs::absolute(folder).lexically_normal().string();
    const auto filesystem = file::posix::FilesystemImpl::Create();
    DeleteOutcome outcome;
    for (const auto& path : files) {
        try {
            if (filesystem->DeleteSharedFile(root, path, false)) ++outcome.deleted;
        } catch (const file::Exception& e) {
            outcome.refused.push_back(e.HasCause() ? e.what()
                                                   : "cannot delete " + root + "/" + path);
        }
    }
    return outcome;
}

}  // namespace qrn::cli
