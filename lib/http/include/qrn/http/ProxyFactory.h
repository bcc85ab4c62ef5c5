#pragma once

#include <cstdint>
#include <memory>

#include "qrn/http/Proxy.h"
#include "qrn/http/TlsOptions.h"

namespace qrn::http {

// The proxies of this machine's settings: the desktop's where readable, else the environment
// (http_proxy, https_proxy, ftp_proxy, all_proxy, no_proxy, auto_proxy). The four values
// (milliseconds) add up to the time limit of a proxy auto-configuration lookup; 0 means no
// limit. A script's server is checked as `tls` says, as every request's is. The factory is
// thread-safe.
std::unique_ptr<ProxyFactory> MakeSystemProxyFactory(std::int32_t timeout1, std::int32_t timeout2,
                                                     std::int32_t timeout3, std::int32_t timeout4,
                                                     TlsOptions tls = {});

}  // namespace qrn::http
