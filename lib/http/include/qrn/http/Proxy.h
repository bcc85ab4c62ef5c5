#pragma once

#include <memory>
#include <string>

namespace qrn::http {

// Proxy settings for requests. Implementations are thread-safe.
class Proxy {
public:
    virtual ~Proxy() = default;
    // One-line description of the configuration in force, for diagnostics.
    virtual std::string GetProxyConfig() const = 0;
    // The proxy URL for a request URL; empty means connect directly. Never throws.
    virtual std::string GetProxyForUrl(const std::string& url) = 0;
};

// Makes the proxy of a session or an unpooled request.
class ProxyFactory {
public:
    virtual ~ProxyFactory() = default;
    // Thread-safe.
    virtual std::shared_ptr<Proxy> GetProxy() = 0;
};

}  // namespace qrn::http
