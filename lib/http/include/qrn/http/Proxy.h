#pragma once

#include <memory>
#include <string>

namespace qrn::http {

// The proxy of one request: its URL, which diagnostics show, and apart from it the credentials
// the proxy was given with, which they never show.
struct ProxyRoute {
    std::string url;   // empty: connect directly
    std::string user;  // empty: no credentials
    std::string password;
};

// Proxy settings for requests. Implementations are thread-safe.
class Proxy {
public:
    virtual ~Proxy() = default;
    // One-line description of the configuration in force, for diagnostics. Never holds
    // credentials.
    virtual std::string GetProxyConfig() const = 0;
    // The proxy URL for a request URL, without credentials; empty means connect directly.
    // Never throws.
    virtual std::string GetProxyForUrl(const std::string& url) = 0;
    // The URL of GetProxyForUrl with the credentials to use on it. Never throws.
    virtual ProxyRoute GetRouteForUrl(const std::string& url) {
        ProxyRoute route;
        route.url = GetProxyForUrl(url);
        return route;
    }
};

// Makes the proxy of a session or an unpooled request.
class ProxyFactory {
public:
    virtual ~ProxyFactory() = default;
    // Thread-safe.
    virtual std::shared_ptr<Proxy> GetProxy() = 0;
};

}  // namespace qrn::http
