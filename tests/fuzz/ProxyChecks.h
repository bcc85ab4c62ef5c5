#pragma once

// What the proxy targets check of the settings a reader made: every proxy URL they give for a
// request is empty or an absolute URL, and the rest of the settings' uses never fail.
#include <string>

#include "qrn/http/Url.h"

#include "FuzzSupport.h"
#include "posix/ProxyParser.h"
#include "posix/ProxySettings.h"

namespace qrn::fuzz {

inline void CheckProxyUrl(const std::string& url) {
    if (url.empty()) return;
    const auto parts = http::ParseUrl(url);
    Check(parts.has_value() && !parts->host.empty());
}

inline void CheckSettings(const http::posix::ProxySettings& settings) {
    using http::posix::ProxyParser;
    http::posix::GetProxyConfig(settings);
    for (const char* scheme : {"http", "https", "ftp"}) {
        for (const char* host : {"node.test", "127.0.0.1", "[::1]"}) {
            const auto entry = http::posix::GetFirstProxy(settings, scheme, host, 8080);
            if (entry.type == http::posix::ProxyType::AutoConfigurationUrl) continue;
            const std::string url = ProxyParser::GetProxyUrl(entry);
            CheckProxyUrl(url);
            http::posix::FindServer(settings, url);
        }
    }
}

}  // namespace qrn::fuzz
