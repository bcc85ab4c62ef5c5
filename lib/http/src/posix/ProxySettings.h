#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qrn::http::posix {

// Kinds of proxy entry; values fixed.
enum class ProxyType {
    None = 0,
    Http = 1,
    Https = 2,
    Ftp = 3,
    Socks = 4,
    AutoConfigurationUrl = 5,
    AutoConfigurationScript = 6,
};

struct ProxyServer {
    bool enabled = false;
    // A bare host name, or a full URL when the proxy speaks another scheme than the default.
    std::string host;
    // 0 when not given: the kind's default port applies.
    int port = 0;
    // Credentials for the proxy, percent-decoded; empty user: none. Kept out of every text
    // that diagnostics or logs show.
    std::string user;
    std::string password;
};

// The machine's proxy settings, read once.
struct ProxySettings {
    bool autoDiscovery = false;
    bool autoConfig = false;
    std::string autoConfigUrl;
    ProxyServer http;
    ProxyServer https;
    ProxyServer ftp;
    ProxyServer socks;
    // Hosts reached directly: "*", host names, domain suffixes, optionally with ":port".
    std::vector<std::string> exceptions;
};

// One proxy to use for a URL.
struct ProxyEntry {
    ProxyType type = ProxyType::None;
    std::string host;
    int port = 0;
    // For AutoConfigurationUrl.
    std::string pacUrl;
    // The server's credentials.
    std::string user;
    std::string password;
};

// Reads a variable of the environment; null when unset.
using EnvironmentGetter = std::function<const char*(const char* name)>;

// The settings the environment describes; nullopt when it names no proxy at all.
std::optional<ProxySettings> ProxySettingsFromEnvironment(const EnvironmentGetter& getenv);

// Desktop settings ("key=value" lines, see the PAC helper's --gnome mode); nullopt unless the
// desktop asks for manual or automatic proxies.
std::optional<ProxySettings> ProxySettingsFromDesktop(const std::string& lines);

// The desktop's settings where set, else the environment's.
std::optional<ProxySettings> ReadSystemProxySettings(std::int64_t timeLimitMs);

// "wpad;pac=URL;http=host:port;https=...;ftp=...;socks=...;" for what the settings enable,
// without the user information of any URL or host in them.
std::string GetProxyConfig(const ProxySettings& settings);

// The configured server, with credentials, whose proxy URL is `proxyUrl`; null when none.
const ProxyServer* FindServer(const ProxySettings& settings, const std::string& proxyUrl);

// True when no_proxy-style exceptions send this host (and port) directly.
bool IsExcluded(const std::vector<std::string>& exceptions, const std::string& host, int port);

// The first proxy the settings give for a URL (scheme, host, port of the request).
ProxyEntry GetFirstProxy(const ProxySettings& settings, const std::string& scheme,
                         const std::string& host, int port);

}  // namespace qrn::http::posix
