/*
 * Answers which proxy to use for a URL from a snapshot of the system's settings. The factory adds
 * up its time limits and makes a ProxyImpl per request; that object reads the settings once, when
 * constructed, and resolves each URL against them, either directly or through an
 * auto-configuration script. Missing settings, an unparsable URL and standard exceptions all end
 * in an empty route.
 */
#include "posix/ProxyImpl.h"

#include "qrn/http/ProxyFactory.h"
#include "qrn/http/Url.h"

#include "posix/AutomaticProxy.h"
#include "posix/ProxyFactoryImpl.h"
#include "posix/ProxyParser.h"

namespace qrn::http::posix {

ProxyImpl::ProxyImpl(std::int64_t timeLimitMs, TlsOptions tls)
    : ProxyImpl(timeLimitMs, ReadSystemProxySettings(timeLimitMs), std::move(tls)) {}

// The parameter is moved from before the configuration text is made, so that text is built from
// the member settings_, which has to be initialised before config_.
ProxyImpl::ProxyImpl(std::int64_t timeLimitMs, std::optional<ProxySettings> settings,
                     TlsOptions tls)
    : timeLimitMs_(timeLimitMs),
      tls_(std::move(tls)),
      settings_(std::move(settings)),
      config_(settings_ ? posix::GetProxyConfig(*settings_) : std::string()) {}

std::string ProxyImpl::GetProxyForUrl(const std::string& url) { return GetRouteForUrl(url).url; }

ProxyRoute ProxyImpl::GetRouteForUrl(const std::string& url) {
    if (!settings_) return {};
    try {
        const std::optional<UrlParts> parts = ParseUrl(url);
        if (!parts) return {};
        // A port of 0 is replaced by the scheme's default before the lookup, so that entries are
        // matched against a real port.
        const ProxyEntry first =
            GetFirstProxy(*settings_, parts->scheme, parts->host,
                          parts->port != 0 ? parts->port : DefaultPort(parts->scheme));
        if (first.type == ProxyType::AutoConfigurationUrl) {
            // The settings name a script rather than a proxy, so the script decides for the full
            // URL, within the time limit given at construction.
            ProxyRoute route;
            route.url = AutomaticProxy(first.pacUrl, timeLimitMs_, tls_).GetProxyForUrl(url);
            // A PAC script names proxies without credentials. Those configured go only to the
            // very proxy they were configured for, never to one a script picked.
            if (const ProxyServer* server = FindServer(*settings_, route.url)) {
                route.user = server->user;
                route.password = server->password;
            }
            return route;
        }
        return ProxyRoute{ProxyParser::GetProxyUrl(first), first.user, first.password};
    } catch (const std::exception&) {
        return {};
    }
}

ProxyFactoryImpl::ProxyFactoryImpl(std::int32_t timeout1, std::int32_t timeout2,
                                   std::int32_t timeout3, std::int32_t timeout4, TlsOptions tls)
    : timeLimitMs_(static_cast<std::int64_t>(timeout1) + timeout2 + timeout3 + timeout4),
      tls_(std::move(tls)) {}

std::shared_ptr<Proxy> ProxyFactoryImpl::GetProxy() {
    return std::make_shared<ProxyImpl>(timeLimitMs_, tls_);
}

}  // namespace qrn::http::posix

namespace qrn::http {

std::unique_ptr<ProxyFactory> MakeSystemProxyFactory(std::int32_t timeout1, std::int32_t timeout2,
                                                     std::int32_t timeout3, std::int32_t timeout4,
                                                     TlsOptions tls) {
    return std::make_unique<posix::ProxyFactoryImpl>(timeout1, timeout2, timeout3, timeout4,
                                                     std::move(tls));
}

}  // namespace qrn::http
