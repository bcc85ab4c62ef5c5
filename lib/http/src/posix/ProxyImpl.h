#pragma once

#include <cstdint>
#include <optional>

#include "qrn/http/Proxy.h"
#include "qrn/http/TlsOptions.h"

#include "posix/ProxySettings.h"

namespace qrn::http::posix {

// The proxy settings of one moment and the lookups on them. Thread-safe.
class ProxyImpl : public Proxy {
public:
    // Reads the system settings now. Scripts are fetched with `tls`.
    explicit ProxyImpl(std::int64_t timeLimitMs, TlsOptions tls = {});
    ProxyImpl(std::int64_t timeLimitMs, std::optional<ProxySettings> settings, TlsOptions tls = {});

    std::string GetProxyConfig() const override { return config_; }
    std::string GetProxyForUrl(const std::string& url) override;
    ProxyRoute GetRouteForUrl(const std::string& url) override;

private:
    const std::int64_t timeLimitMs_;
    const TlsOptions tls_;
    const std::optional<ProxySettings> settings_;
    const std::string config_;
};

}  // namespace qrn::http::posix
