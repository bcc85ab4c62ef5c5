#pragma once

#include <memory>

#include "qrn/http/Params.h"
#include "qrn/http/Proxy.h"
#include "qrn/http/Request.h"
#include "qrn/http/TlsOptions.h"

namespace qrn::http {

class Session;

// A request on a libcurl handle of its own, which (with its connection cache) survives Reset;
// `tls` holds for every run. Throws std::runtime_error when libcurl is unusable.
std::shared_ptr<Request> MakeCurlRequest(const Params& params, std::shared_ptr<Proxy> proxy,
                                         TlsOptions tls = {});

// Makes requests, with the proxy of a proxy factory or of a session. Thread-safe.
class RequestFactory {
public:
    // The proxy factory must outlive this factory.
    explicit RequestFactory(ProxyFactory& proxyFactory) : proxyFactory_(proxyFactory) {}
    virtual ~RequestFactory() = default;
    RequestFactory(const RequestFactory&) = delete;
    RequestFactory& operator=(const RequestFactory&) = delete;

    // A new request with a new proxy from the proxy factory.
    std::shared_ptr<Request> Create(const Params& params);
    std::shared_ptr<Request> Create(const Params& params, std::shared_ptr<Proxy> proxy);
    // A request from the session's pool (reset to `params`) or a new one registered there; it
    // returns to the pool when the last reference is dropped. Without a session: Create(params).
    std::shared_ptr<Request> Create(const Params& params, const std::shared_ptr<Session>& session);

protected:
    virtual std::shared_ptr<Request> CreateImpl(const Params& params,
                                                std::shared_ptr<Proxy> proxy) = 0;

private:
    ProxyFactory& proxyFactory_;
};

// Makes CurlRequest objects, each checking https servers with the same TLS options.
class CurlRequestFactory : public RequestFactory {
public:
    // The proxy factory must outlive this factory.
    explicit CurlRequestFactory(ProxyFactory& proxyFactory, TlsOptions tls = {})
        : RequestFactory(proxyFactory), tls_(std::move(tls)) {}

protected:
    std::shared_ptr<Request> CreateImpl(const Params& params,
                                        std::shared_ptr<Proxy> proxy) override;

private:
    const TlsOptions tls_;
};

}  // namespace qrn::http
