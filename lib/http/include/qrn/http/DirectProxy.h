#pragma once

#include "qrn/http/Proxy.h"

namespace qrn::http {

// No proxy: an empty configuration and direct connections for every URL. For tests and for
// callers that must not follow the machine's settings. Thread-safe.
class DirectProxy : public Proxy {
public:
    std::string GetProxyConfig() const override { return {}; }
    std::string GetProxyForUrl(const std::string&) override { return {}; }
};

class DirectProxyFactory : public ProxyFactory {
public:
    std::shared_ptr<Proxy> GetProxy() override { return std::make_shared<DirectProxy>(); }
};

}  // namespace qrn::http
