/*
 * Builds the sources, limits and URLs for package manifests, node lists and geolocation answers,
 * and returns finished manifests as shared pointers to const. The plain path goes from GetManifest
 * through GetManifestSource to GetManifestFromSource, which lets the source fill a new manifest.
 * The signed path, for packages and node lists, gets document and signature from FetchSigned,
 * checks the signature over the raw text and parses only afterwards. A package locator is an id,
 * optionally followed by a slash and a version; GetLocator, SplitLocator and GetManifestUrl must
 * agree on that form.
 */
#include <sstream>

#include <boost/property_tree/ptree.hpp>

#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifestFactory.h"

#include "ManifestUrl.h"

namespace qrn {

// Package manifests.

std::shared_ptr<PackageManifest> PackageManifestFactory::CreateManifest() {
    return std::make_shared<StandardPackageManifest>();
}

std::shared_ptr<const PackageManifest> PackageManifestFactory::GetManifestFromSource(
    ManifestSource& source, const std::string& locator) {
    // Built here rather than by CreateManifest, which passes no file limit.
    auto manifest = std::make_shared<StandardPackageManifest>(maxFiles_);
    source.ReadManifest(locator, *manifest);
    if (!ManifestMatchesLocator(*manifest, locator)) {
        throw ManifestLocatorException("the package manifest at " + locator +
                                       " describes another package");
    }
    return manifest;
}

std::shared_ptr<const PackageManifest> PackageManifestFactory::GetManifest(
    const std::string& locator) {
    return GetManifestFromSource(*GetManifestSource(locator), locator);
}

// Accepts any pairing, as nothing here gives the locator a meaning; HttpPackageManifestFactory,
// whose locators hold a package id, compares it.
bool PackageManifestFactory::ManifestMatchesLocator(const PackageManifest&, const std::string&) {
    return true;
}

HttpPackageManifestFactory::HttpPackageManifestFactory(
    std::string host, http::RequestFactory& requestFactory, std::int64_t connectTimeout,
    std::int64_t timeout, std::uint64_t maxSize, std::uint64_t maxFiles, std::string urlScheme)
    : HttpLocatorManifestFactory(std::move(host), requestFactory, connectTimeout, timeout, maxSize,
                                 std::move(urlScheme)) {
    // Assigned in the body because the field is inherited, and an initializer list can only name
    // the class's own members and bases.
    maxFiles_ = maxFiles;
}

bool HttpPackageManifestFactory::ManifestMatchesLocator(const PackageManifest& manifest,
                                                        const std::string& locator) {
    std::string packageId;
    std::string versionId;
    SplitLocator(locator, packageId, versionId);
    // Only the id half counts. The version half is split off and not compared; a locator for the
    // current version has none.
    return manifest.Id() == packageId;
}

std::shared_ptr<const PackageManifest> HttpPackageManifestFactory::GetSignedManifest(
    const std::string& locator, const std::shared_ptr<http::Session>& session,
    const ManifestTrust& trust, const ManifestRequest& request, std::int64_t now,
    const FetchCallback& onFetch) {
    SignedFetch fetched;
    FetchSigned(locator, session, onFetch, "package manifest", fetched);
    // str() copies the text without moving the read position, so the same bytes that were checked
    // are parsed afterwards. The signer returned here is passed on to Accept.
    const std::string signer = trust.CheckSignature(fetched.document.str(), fetched.signature);

    auto manifest = std::make_shared<StandardPackageManifest>(maxFiles_);
    fetched.source->ReadManifestDocument(fetched.document, *manifest);
    // Accept takes the parsed content, so it can only run after ReadManifestDocument; the caller
    // gets no manifest if it or the id test throws.
    trust.Accept(*manifest, request, now, signer);
    if (!ManifestMatchesLocator(*manifest, locator)) throw ManifestLocatorException();
    return manifest;
}

// Package abc gives abc alone, or abc/7 with version 7; an empty version adds no slash, which
// GetManifestUrl relies on to pick the current manifest.
std::string HttpPackageManifestFactory::GetLocator(const std::string& packageId,
                                                   const std::string& versionId) {
    return versionId.empty() ? packageId : packageId + "/" + versionId;
}

void HttpPackageManifestFactory::SplitLocator(const std::string& locator, std::string& packageId,
                                              std::string& versionId) {
    // Splits at the first slash only: abc/7/x yields abc and 7/x. Without a slash the version is
    // cleared, so no value left by the caller survives.
    const auto slash = locator.find('/');
    if (slash == std::string::npos) {
        packageId = locator;
        versionId.clear();
    } else {
        packageId = locator.substr(0, slash);
        versionId = locator.substr(slash + 1);
    }
}

std::shared_ptr<HttpManifestSource> XmlHttpPackageManifestFactory::GetManifestSource(
    const std::string& locator, const std::shared_ptr<http::Session>& session) {
    // The last argument only words the messages: a refusal for size then speaks of the package
    // manifest from this URL.
    return std::make_shared<XmlHttpManifestSource>(GetManifestUrl(locator), requestFactory_,
                                                   session, connectTimeout_, timeout_, maxSize_,
                                                   "package manifest");
}

std::string XmlHttpPackageManifestFactory::GetManifestUrl(const std::string& locator) {
    // Locator abc leads to /manifests/abc/current.xml and abc/7 to /manifests/abc/7.xml.
    const std::string suffix = locator.find('/') == std::string::npos ? "/current.xml" : ".xml";
    return detail::ManifestUrl(urlScheme_, host_, "/manifests/" + locator + suffix);
}

// Node lists.

std::shared_ptr<NodeListManifest> NodeListManifestFactory::CreateManifest() {
    return std::make_shared<StandardNodeListManifest>();
}

std::shared_ptr<const NodeListManifest> NodeListManifestFactory::GetManifestFromSource(
    ManifestSource& source, const std::string& locator) {
    // As with packages, CreateManifest would leave out the limit, here maxNodes_.
    auto manifest = std::make_shared<StandardNodeListManifest>(maxNodes_);
    source.ReadManifest(locator, *manifest);
    return manifest;
}

std::shared_ptr<const NodeListManifest> NodeListManifestFactory::GetManifest(
    const std::string& locator) {
    return GetManifestFromSource(*GetManifestSource(locator), locator);
}

HttpNodeListManifestFactory::HttpNodeListManifestFactory(
    std::string host, http::RequestFactory& requestFactory, std::int64_t connectTimeout,
    std::int64_t timeout, std::uint64_t maxSize, std::string urlScheme, std::uint64_t maxNodes)
    : HttpLocatorManifestFactory(std::move(host), requestFactory, connectTimeout, timeout, maxSize,
                                 std::move(urlScheme)) {
    maxNodes_ = maxNodes;
}

std::shared_ptr<const NodeListManifest> HttpNodeListManifestFactory::GetSignedManifest(
    const std::string& locator, const std::shared_ptr<http::Session>& session,
    const ManifestTrust& trust, const FetchCallback& onFetch) {
    SignedFetch fetched;
    FetchSigned(locator, session, onFetch, "node list", fetched);
    // The locator is part of the signature check, unlike for packages, where
    // ManifestMatchesLocator compares the id after parsing. No such comparison follows here.
    trust.CheckNodeListSignature(locator, fetched.document.str(), fetched.signature);
    auto manifest = std::make_shared<StandardNodeListManifest>(maxNodes_);
    fetched.source->ReadManifestDocument(fetched.document, *manifest);
    return manifest;
}

std::shared_ptr<HttpManifestSource> XmlHttpNodeListManifestFactory::GetManifestSource(
    const std::string& locator, const std::shared_ptr<http::Session>& session) {
    return std::make_shared<XmlHttpManifestSource>(GetManifestUrl(locator), requestFactory_,
                                                   session, connectTimeout_, timeout_, maxSize_,
                                                   "node list");
}

std::string XmlHttpNodeListManifestFactory::GetManifestUrl(const std::string& locator) {
    return detail::ManifestUrl(urlScheme_, host_, "/nodes/" + locator + ".xml");
}

// Geolocation.

std::shared_ptr<GeolocationManifest> GeolocationManifestFactory::CreateManifest() {
    return std::make_shared<StandardGeolocationManifest>();
}

std::shared_ptr<const GeolocationManifest> GeolocationManifestFactory::GetManifestFromSource(
    ManifestSource& source) {
    auto manifest = CreateManifest();
    // The locator stays empty: there is nothing to choose between, and ReadManifestStream of the
    // HTTP source ignores it in favour of the URL it was built with.
    source.ReadManifest("", *manifest);
    return manifest;
}

std::shared_ptr<const GeolocationManifest> GeolocationManifestFactory::GetManifest() {
    return GetManifestFromSource(*GetManifestSource());
}

HttpGeolocationManifestFactory::HttpGeolocationManifestFactory(std::string url,
                                                               http::RequestFactory& requestFactory,
                                                               std::int64_t connectTimeout,
                                                               std::int64_t timeout,
                                                               std::uint64_t maxSize)
    : url_(std::move(url)),
      requestFactory_(requestFactory),
      connectTimeout_(connectTimeout),
      timeout_(timeout),
      maxSize_(maxSize) {}

std::shared_ptr<ManifestSource> HttpGeolocationManifestFactory::GetManifestSource() {
    // Passes no session; a caller that has one uses the GetManifest overload that takes it.
    return GetManifestSource(nullptr);
}

std::shared_ptr<const GeolocationManifest> HttpGeolocationManifestFactory::GetManifest(
    const std::shared_ptr<http::Session>& session) {
    return GetManifestFromSource(*GetManifestSource(session));
}

std::shared_ptr<HttpManifestSource> JsonHttpGeolocationManifestFactory::GetManifestSource(
    const std::shared_ptr<http::Session>& session) {
    return std::make_shared<JsonHttpManifestSource>(url_, requestFactory_, session, connectTimeout_,
                                                    timeout_, maxSize_, "geolocation answer");
}

}  // namespace qrn
