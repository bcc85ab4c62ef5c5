#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qrn/http/Proxy.h"
#include "qrn/http/TlsOptions.h"

namespace qrn::http::posix {

// A proxy auto-configuration (PAC) lookup: fetches the script (http, https or file URL) or takes
// it as text, and runs FindProxyForURL in a helper process that is killed at the time limit.
// Scripts and answers are kept in the process's PacCache: a script is fetched once per
// lifetime, and evaluated once per origin (scheme, host, port), for the origin's URL
// "scheme://host:port/", so that the answer does not depend on which path came first.
// Every failure and a time-out give a direct connection. Thread-safe.
class AutomaticProxy : public Proxy {
public:
    struct Script {
        std::string text;
    };
    // timeLimitMs 0 means no limit (the fetch is bounded all the same, and the helper by its own
    // limits). An https script is trusted as `tls` says, as every request is.
    AutomaticProxy(std::string pacUrl, std::int64_t timeLimitMs, TlsOptions tls = {});
    AutomaticProxy(Script script, std::int64_t timeLimitMs);

    std::string GetProxyConfig() const override { return {}; }
    std::string GetProxyForUrl(const std::string& url) override;

    // The raw result of FindProxyForURL(url, host) of a script, nullopt on error or time-out.
    static std::optional<std::string> Evaluate(
        const std::string& script, const std::string& url, const std::string& host,
        std::optional<std::chrono::steady_clock::time_point> deadline);

private:
    std::optional<std::string> FetchScript(
        std::optional<std::chrono::steady_clock::time_point> deadline) const;

    const std::string pacUrl_;
    const TlsOptions tls_;
    const std::optional<std::string> script_;
    // Seconds; the largest finite double when there is no limit.
    const double timeLimit_;
};

}  // namespace qrn::http::posix
