#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qrn/manifest/HttpLocatorManifestFactory.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/PackageManifest.h"

namespace qrn {

// Turns a locator (a package identifier, or identifier "/" version) into a package manifest.
// Factories hold no mutable state: every operation is thread-safe.
class PackageManifestFactory {
public:
    virtual ~PackageManifestFactory() = default;

    virtual std::shared_ptr<ManifestSource> GetManifestSource(const std::string& locator) = 0;
    // Reads a new manifest from the source; ManifestLocatorException when it does not match
    // the locator. Any failure of the source or the reader passes through.
    virtual std::shared_ptr<const PackageManifest> GetManifestFromSource(
        ManifestSource& source, const std::string& locator);
    virtual std::shared_ptr<const PackageManifest> GetManifest(const std::string& locator);
    virtual bool ManifestMatchesLocator(const PackageManifest& manifest,
                                        const std::string& locator);

    static std::shared_ptr<PackageManifest> CreateManifest();

protected:
    // Files a manifest read by this factory may list.
    std::uint64_t maxFiles_ = StandardPackageManifest::kDefaultMaxFiles;
};

// Package manifests from the manifest host over HTTP.
class HttpPackageManifestFactory
    : public HttpLocatorManifestFactory<PackageManifestFactory, PackageManifest> {
public:
    static constexpr std::uint64_t kDefaultMaxSize = 16 * 1024 * 1024;

    // `requestFactory` must outlive the factory. At most `maxSize` bytes of a manifest are
    // read, and a manifest may list at most `maxFiles` files. The host is asked over
    // `urlScheme`, "http" or "https".
    HttpPackageManifestFactory(std::string host, http::RequestFactory& requestFactory,
                               std::int64_t connectTimeout, std::int64_t timeout,
                               std::uint64_t maxSize = kDefaultMaxSize,
                               std::uint64_t maxFiles = StandardPackageManifest::kDefaultMaxFiles,
                               std::string urlScheme = "http");

    // Whether the manifest's id equals the package part of the locator.
    bool ManifestMatchesLocator(const PackageManifest& manifest,
                                const std::string& locator) override;

    // The manifest of the locator as a client that trusts keys takes it: the document and its
    // detached signature (its URL followed by ".sig") are fetched, the signature is checked over the exact bytes, then the document is
    // read and `trust` accepts it for `request` at `now` (seconds since the epoch). Throws
    // ManifestTrustException for a refusal, the source's exceptions for a failed fetch, and
    // ManifestParseException or ManifestLocatorException as GetManifest does.
    std::shared_ptr<const PackageManifest> GetSignedManifest(
        const std::string& locator, const std::shared_ptr<http::Session>& session,
        const ManifestTrust& trust, const ManifestRequest& request, std::int64_t now,
        const FetchCallback& onFetch);

    // packageId "/" versionId, or packageId alone when versionId is empty.
    static std::string GetLocator(const std::string& packageId, const std::string& versionId);
    // Splits at the first "/"; without one the version is empty.
    static void SplitLocator(const std::string& locator, std::string& packageId,
                             std::string& versionId);
};

// "/manifests/" locator "/current.xml", or "/manifests/" locator ".xml" for a locator with a
// version.
class XmlHttpPackageManifestFactory : public HttpPackageManifestFactory {
public:
    using HttpPackageManifestFactory::GetManifestSource;
    using HttpPackageManifestFactory::HttpPackageManifestFactory;

    std::shared_ptr<HttpManifestSource> GetManifestSource(
        const std::string& locator, const std::shared_ptr<http::Session>& session) override;
    std::string GetManifestUrl(const std::string& locator) override;
};

}  // namespace qrn
