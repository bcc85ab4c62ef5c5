#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/manifest/HttpLocatorManifestFactory.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/NodeListManifest.h"

namespace qrn {

// Turns a locator (a partner identifier) into a node list. Every operation is thread-safe.
class NodeListManifestFactory {
public:
    virtual ~NodeListManifestFactory() = default;

    virtual std::shared_ptr<ManifestSource> GetManifestSource(const std::string& locator) = 0;
    virtual std::shared_ptr<const NodeListManifest> GetManifestFromSource(
        ManifestSource& source, const std::string& locator);
    virtual std::shared_ptr<const NodeListManifest> GetManifest(const std::string& locator);

    static std::shared_ptr<NodeListManifest> CreateManifest();

protected:
    // Nodes a list read by this factory may name.
    std::uint64_t maxNodes_ = StandardNodeListManifest::kDefaultMaxNodes;
};

class HttpNodeListManifestFactory
    : public HttpLocatorManifestFactory<NodeListManifestFactory, NodeListManifest> {
public:
    static constexpr std::uint64_t kDefaultMaxSize = 1024 * 1024;

    // `requestFactory` must outlive the factory. At most `maxSize` bytes of a list are read,
    // and a list may name at most `maxNodes` nodes. The host is asked over `urlScheme`, "http"
    // or "https".
    HttpNodeListManifestFactory(std::string host, http::RequestFactory& requestFactory,
                                std::int64_t connectTimeout, std::int64_t timeout,
                                std::uint64_t maxSize = kDefaultMaxSize,
                                std::string urlScheme = "http",
                                std::uint64_t maxNodes = StandardNodeListManifest::kDefaultMaxNodes);

    // The node list of the locator (a partner identifier) as a client that trusts keys takes
    // it: the document and its detached signature (its URL followed by ".sig") are fetched, the
    // signature is checked over the exact bytes for that partner, then the list is read.
    // Throws ManifestTrustException for a refusal, and what GetManifest throws.
    std::shared_ptr<const NodeListManifest> GetSignedManifest(
        const std::string& locator, const std::shared_ptr<http::Session>& session,
        const ManifestTrust& trust, const FetchCallback& onFetch);
};

// "/nodes/" locator ".xml".
class XmlHttpNodeListManifestFactory : public HttpNodeListManifestFactory {
public:
    using HttpNodeListManifestFactory::GetManifestSource;
    using HttpNodeListManifestFactory::HttpNodeListManifestFactory;

    std::shared_ptr<HttpManifestSource> GetManifestSource(
        const std::string& locator, const std::shared_ptr<http::Session>& session) override;
    std::string GetManifestUrl(const std::string& locator) override;
};

}  // namespace qrn
