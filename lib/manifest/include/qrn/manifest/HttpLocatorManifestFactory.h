#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/HttpManifestSource.h"
#include "qrn/manifest/ManifestException.h"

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

    // Called with each source before it fetches, so that the caller can abort it.
    using FetchCallback = std::function<void(const std::shared_ptr<HttpManifestSource>&)>;

protected:
    // Base64 of 64 bytes and a line end; anything longer is no signature of ours, and is not
    // read.
    static constexpr std::uint64_t kMaxSignatureBytes = 1024;

    // A document and its detached signature as fetched; nothing of the document may be used
    // before the signature held.
    struct SignedFetch {
        std::shared_ptr<HttpManifestSource> source;
        std::stringstream document;
        // Empty when none is published.
        std::string signature;
    };

    // Fetches the document of the locator, then its detached signature from the document's URL
    // followed by ".sig"; `what` names the document in errors. Throws what the sources throw,
    // but a signature that is not there.
    void FetchSigned(const std::string& locator, const std::shared_ptr<http::Session>& session,
                     const FetchCallback& onFetch, const std::string& what, SignedFetch& out) {
        out.source = GetManifestSource(locator, session);
        onFetch(out.source);
        out.source->ReadManifestStream(locator, out.document);
        const auto signatureSource = std::make_shared<XmlHttpManifestSource>(
            GetManifestUrl(locator) + ".sig", requestFactory_, session, connectTimeout_, timeout_,
            kMaxSignatureBytes, what + " signature");
        onFetch(signatureSource);
        std::stringstream signature;
        try {
            signatureSource->ReadManifestStream(locator, signature);
        } catch (const HttpManifestLocatorException&) {
            signature.str("");  // none published: refused as unsigned
        }
        out.signature = signature.str();
    }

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
