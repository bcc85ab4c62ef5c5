#include "posix/ProxyParser.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "qrn/http/Url.h"

namespace qrn::http::posix {

std::string ProxyParser::GetProxyUrl(const ProxyEntry& entry) {
    if (entry.type == ProxyType::None) return {};
    const std::string scheme = entry.type == ProxyType::Socks ? "socks5" : "http";
    return GetProxyUrl(scheme, entry.host, entry.port);
}

std::string ProxyParser::GetProxyUrl(const std::string& scheme, const std::string& host, int port) {
    if (scheme.empty() || host.empty()) return {};
    // A host written as a whole URL keeps its own scheme and what follows its authority.
    std::string text = host.find("://") != std::string::npos ? host : scheme + "://" + host;
    std::optional<UrlParts> parts = ParseUrl(text);
    if (!parts && text != scheme + "://" + host) {
        text = scheme + "://" + host;
        parts = ParseUrl(text);
    }
    if (!parts) return {};
    const auto authorityStart = text.find("://") + 3;
    const auto rest = text.find_first_of("/?#", authorityStart);
    return Origin(parts->scheme, parts->host, port >= 1 && port <= 65535 ? port : parts->port) +
           (rest == std::string::npos ? std::string() : text.substr(rest));
}

std::string ProxyParser::GetProxyUrlFromPacResult(const std::string& result) {
    const std::string first = result.substr(0, result.find(';'));
    std::size_t pos = first.find_first_not_of(" \t\r\n");
    if (pos == std::string::npos) return {};
    const std::size_t typeEnd = first.find_first_of(" \t", pos);
    std::string type =
        first.substr(pos, typeEnd == std::string::npos ? std::string::npos : typeEnd - pos);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (typeEnd == std::string::npos) return {};  // DIRECT, or a type without a server
    std::string server = first.substr(typeEnd);
    server.erase(0, server.find_first_not_of(" \t"));
    server.erase(server.find_last_not_of(" \t\r\n") + 1);
    if (server.empty()) return {};

    std::string scheme;
    if (type == "PROXY" || type == "HTTP") {
        scheme = "http";
    } else if (type == "HTTPS") {
        scheme = "https";
    } else if (type == "SOCKS" || type == "SOCKS5") {
        scheme = "socks5";
    } else {
        return {};
    }
    // host:port, with [..] around IPv6 addresses.
    std::string host = server;
    int port = 0;
    const auto colon = server.rfind(':');
    const auto bracket = server.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket) &&
        (server.find(':') == colon || bracket != std::string::npos)) {
        host = server.substr(0, colon);
        port = std::atoi(server.c_str() + colon + 1);
    }
    return GetProxyUrl(scheme, host, port);
}

}  // namespace qrn::http::posix
