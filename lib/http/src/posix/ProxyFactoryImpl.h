#pragma once

#include <cstdint>

#include "qrn/http/Proxy.h"
#include "qrn/http/TlsOptions.h"

namespace qrn::http::posix {

// Proxies from the machine's settings: the desktop's (GNOME) where readable, else the
// environment (http_proxy, https_proxy, ftp_proxy, all_proxy, no_proxy, auto_proxy).
class ProxyFactoryImpl : public ProxyFactory {
public:
    // The four values (milliseconds) add up to the time limit of a proxy auto-configuration
    // lookup; 0 means no limit. Scripts are fetched with `tls`.
    ProxyFactoryImpl(std::int32_t timeout1, std::int32_t timeout2, std::int32_t timeout3,
                     std::int32_t timeout4, TlsOptions tls = {});

    // A new proxy on the settings of this moment. Thread-safe.
    std::shared_ptr<Proxy> GetProxy() override;

    std::int64_t GetTimeLimitMs() const { return timeLimitMs_; }

private:
    std::int64_t timeLimitMs_;
    TlsOptions tls_;
};

}  // namespace qrn::http::posix
