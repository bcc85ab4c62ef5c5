#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/HttpManifestSource.h"

namespace qrn {

// What the HTTP factories of documents found by a locator share: the manifest host, how it is
// asked, and the most bytes read of a document. `Factory` is the kind's factory interface and
// `Manifest` the manifest it makes.
template <class Factory, class Manifest>
class HttpLocatorManifestFactory : public Factory {
public:
    HttpLocatorManifestFactory(const HttpLocatorManifestFactory&) = delete;
    HttpLocatorManifestFactory& operator=(const HttpLocatorManifestFactory&) = delete;

    // Without a session.
    std::shared_ptr<ManifestSource> GetManifestSource(const std::string& locator) override {
        return GetManifestSource(locator, nullptr);
    }
    virtual std::shared_ptr<HttpManifestSource> GetManifestSource(
        const std::string& locator, const std::shared_ptr<http::Session>& session) = 0;
    // ManifestLocatorException when no URL can be built from the host and the locator.
    virtual std::string GetManifestUrl(const std::string& locator) = 0;
    using Factory::GetManifest;
    virtual std::shared_ptr<const Manifest> GetManifest(
        const std::string& locator, const std::shared_ptr<http::Session>& session) {
        return this->GetManifestFromSource(*GetManifestSource(locator, session), locator);
    }

protected:
    // `requestFactory` must outlive the factory. The host is asked over `urlScheme`, "http" or
    // "https".
    HttpLocatorManifestFactory(std::string host, http::RequestFactory& requestFactory,
                               std::int64_t connectTimeout, std::int64_t timeout,
                               std::uint64_t maxSize, std::string urlScheme)
        : host_(std::move(host)),
          requestFactory_(requestFactory),
          connectTimeout_(connectTimeout),
          timeout_(timeout),
          maxSize_(maxSize),
          urlScheme_(std::move(urlScheme)) {}

    const std::string host_;
    http::RequestFactory& requestFactory_;
    const std::int64_t connectTimeout_;
    const std::int64_t timeout_;
    const std::uint64_t maxSize_;
    const std::string urlScheme_;
};

}  // namespace qrn
