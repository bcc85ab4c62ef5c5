/*
 * Obtains the client's geolocation in two steps: a source is made, then a manifest is read from it
 * and handed out as const. The base class leaves the choice of source to its subclasses. The HTTP
 * layer keeps the settings of a request, which stay fixed after construction, and adds overloads
 * that take a session.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/HttpManifestSource.h"

namespace qrn {

// Fetches the client's geolocation. Every operation is thread-safe.
class GeolocationManifestFactory {
public:
    virtual ~GeolocationManifestFactory() = default;

    virtual std::shared_ptr<ManifestSource> GetManifestSource() = 0;
    // Taking the source from the caller lets that caller keep it, for example to abort an HTTP
    // fetch from another thread.
    virtual std::shared_ptr<const GeolocationManifest> GetManifestFromSource(
        ManifestSource& source);
    virtual std::shared_ptr<const GeolocationManifest> GetManifest();

    // Not const, unlike the getters' results, because Read must still fill it before it is shared.
    static std::shared_ptr<GeolocationManifest> CreateManifest();
};

class HttpGeolocationManifestFactory : public GeolocationManifestFactory {
public:
    // 65536 bytes; a longer answer fails with ManifestTooLargeException.
    static constexpr std::uint64_t kDefaultMaxSize = 64 * 1024;

    // `url` is used exactly as given; `requestFactory` must outlive the factory. At most
    // `maxSize` bytes of an answer are read.
    HttpGeolocationManifestFactory(std::string url, http::RequestFactory& requestFactory,
                                   std::int64_t connectTimeout, std::int64_t timeout,
                                   std::uint64_t maxSize = kDefaultMaxSize);
    HttpGeolocationManifestFactory(const HttpGeolocationManifestFactory&) = delete;
    HttpGeolocationManifestFactory& operator=(const HttpGeolocationManifestFactory&) = delete;

    std::shared_ptr<ManifestSource> GetManifestSource() override;
    // Returns the HTTP type so that the caller can reach Abort.
    virtual std::shared_ptr<HttpManifestSource> GetManifestSource(
        const std::shared_ptr<http::Session>& session) = 0;
    using GeolocationManifestFactory::GetManifest;
    virtual std::shared_ptr<const GeolocationManifest> GetManifest(
        const std::shared_ptr<http::Session>& session);

protected:
    const std::string url_;
    http::RequestFactory& requestFactory_;
    const std::int64_t connectTimeout_;
    const std::int64_t timeout_;
    const std::uint64_t maxSize_;
};

class JsonHttpGeolocationManifestFactory : public HttpGeolocationManifestFactory {
public:
    using HttpGeolocationManifestFactory::GetManifestSource;
    using HttpGeolocationManifestFactory::HttpGeolocationManifestFactory;

    // Overriding this overload alone would hide the one without a session, hence the using
    // declaration above.
    std::shared_ptr<HttpManifestSource> GetManifestSource(
        const std::shared_ptr<http::Session>& session) override;
};

}  // namespace qrn
