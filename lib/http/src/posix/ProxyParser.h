#pragma once

#include <string>

#include "posix/ProxySettings.h"

namespace qrn::http::posix {

// Turns proxy entries into proxy URLs for libcurl.
class ProxyParser {
public:
    // "socks5" for SOCKS entries, else "http"; empty for a direct entry.
    static std::string GetProxyUrl(const ProxyEntry& entry);
    // A URL of `scheme` for `host` (a name or already a full URL) with `port` applied when it
    // is between 1 and 65535; empty when either is empty or no absolute URL results.
    static std::string GetProxyUrl(const std::string& scheme, const std::string& host, int port);
    // The first entry of a proxy auto-configuration result ("PROXY h:p; DIRECT"): empty for
    // DIRECT and anything unusable.
    static std::string GetProxyUrlFromPacResult(const std::string& result);
};

}  // namespace qrn::http::posix
