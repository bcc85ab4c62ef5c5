#include "posix/ProxySettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "qrn/http/Url.h"

#include "posix/AutomaticProxy.h"
#include "posix/PacHelper.h"
#include "posix/ProxyParser.h"

namespace qrn::http::posix {

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string Trim(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// The lower-case variable, else the upper-case one; empty values count as unset.
std::string GetVariable(const EnvironmentGetter& getenv, const std::string& lower) {
    std::string upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (const std::string& name : {lower, upper}) {
        const char* value = getenv(name.c_str());
        if (value && *value) return Trim(value);
    }
    return {};
}

// The percent-decoded user and password of "user:password@" before the host of `authority`;
// false when either is not validly encoded.
bool ReadCredentials(const std::string& authority, ProxyServer& server) {
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return true;
    const std::string userInfo = authority.substr(0, at);
    const auto colon = userInfo.find(':');
    const std::optional<std::string> user = PercentDecode(userInfo.substr(0, colon));
    const std::optional<std::string> password =
        colon == std::string::npos ? std::string() : PercentDecode(userInfo.substr(colon + 1));
    if (!user || !password) return false;
    server.user = *user;
    server.password = server.user.empty() ? std::string() : *password;
    return true;
}

// A proxy server from a variable's value ("host:port", "scheme://user:password@host:port/").
// The credentials are kept apart from the host: proxy texts end up in diagnostics and analytics.
ProxyServer ParseServer(const std::string& value, const std::string& defaultScheme) {
    ProxyServer server;
    std::string text = value;
    if (text.find("://") == std::string::npos) text = defaultScheme + "://" + text;
    const std::optional<UrlParts> url = ParseUrl(text);
    if (!url) return server;
    std::string host = url->host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    server.enabled = true;
    server.host = url->scheme == defaultScheme ? host : url->scheme + "://" + host;
    const auto authority = text.substr(text.find("://") + 3);
    if (!ReadCredentials(authority.substr(0, authority.find_first_of("/?#")), server)) {
        return ProxyServer();
    }
    // Only a port written counts: the scheme's own is filled in later.
    server.port = url->port;
    return server;
}

bool IsSocksScheme(const std::string& value) { return Lower(value).rfind("socks", 0) == 0; }

std::vector<std::string> SplitList(const std::string& text, const std::string& separators) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : text + separators.substr(0, 1)) {
        if (separators.find(c) != std::string::npos) {
            item = Trim(item);
            if (!item.empty()) items.push_back(Lower(item));
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

void AppendServer(std::string& config, const char* name, const ProxyServer& server,
                  int defaultPort) {
    if (!server.enabled) return;
    config += name;
    config += "=" + WithoutUserInfo(server.host) + ":" +
              std::to_string(server.port ? server.port : defaultPort) + ";";
}

ProxyEntry Entry(ProxyType type, const ProxyServer& server, int defaultPort) {
    return ProxyEntry{type, server.host, server.port ? server.port : defaultPort,
                      {},   server.user, server.password};
}

}  // namespace

std::optional<ProxySettings> ProxySettingsFromEnvironment(const EnvironmentGetter& getenv) {
    ProxySettings settings;
    bool any = false;
    const std::string pac = GetVariable(getenv, "auto_proxy");
    if (!pac.empty()) {
        settings.autoConfig = true;
        settings.autoConfigUrl = pac;
        any = true;
    }
    const auto read = [&](const char* name, ProxyServer& server) {
        const std::string value = GetVariable(getenv, name);
        if (value.empty()) return;
        server = ParseServer(value, "http");
        any = any || server.enabled;
    };
    read("http_proxy", settings.http);
    read("https_proxy", settings.https);
    read("ftp_proxy", settings.ftp);
    const std::string all = GetVariable(getenv, "all_proxy");
    if (!all.empty()) {
        if (IsSocksScheme(all)) {
            settings.socks = ParseServer(all, "socks5");
        } else {
            // An HTTP proxy for every scheme without a proxy of its own.
            const ProxyServer server = ParseServer(all, "http");
            for (ProxyServer* slot : {&settings.http, &settings.https, &settings.ftp}) {
                if (!slot->enabled) *slot = server;
            }
        }
        any = any || settings.socks.enabled || settings.http.enabled;
    }
    const std::string noProxy = GetVariable(getenv, "no_proxy");
    settings.exceptions = SplitList(noProxy, ", ");
    if (!any) return std::nullopt;
    return settings;
}

std::optional<ProxySettings> ProxySettingsFromDesktop(const std::string& lines) {
    std::istringstream in(lines);
    std::string line;
    std::string mode;
    ProxySettings settings;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        const auto server = [&](const std::string& prefix) -> ProxyServer* {
            if (prefix == "http") return &settings.http;
            if (prefix == "https") return &settings.https;
            if (prefix == "ftp") return &settings.ftp;
            if (prefix == "socks") return &settings.socks;
            return nullptr;
        };
        const auto dot = key.find('.');
        if (key == "mode") {
            mode = value;
        } else if (key == "autoconfig-url") {
            settings.autoConfigUrl = value;
        } else if (key == "ignore-hosts") {
            settings.exceptions = SplitList(value, ",");
        } else if (dot != std::string::npos && server(key.substr(0, dot))) {
            ProxyServer* target = server(key.substr(0, dot));
            const std::string field = key.substr(dot + 1);
            if (field == "host") {
                target->host = value;
                target->enabled = !value.empty();
            } else if (field == "port") {
                target->port = std::atoi(value.c_str());
            } else if (field == "authentication-user") {
                target->user = value;
            } else if (field == "authentication-password") {
                target->password = value;
            }
        }
    }
    if (mode == "auto") {
        ProxySettings automatic;
        automatic.autoConfig = !settings.autoConfigUrl.empty();
        automatic.autoConfigUrl = settings.autoConfigUrl;
        automatic.autoDiscovery = settings.autoConfigUrl.empty();
        // Not proxies of their own here, but their credentials serve a script that names them.
        for (auto [from, to] : {std::pair{&settings.http, &automatic.http},
                                std::pair{&settings.https, &automatic.https},
                                std::pair{&settings.ftp, &automatic.ftp},
                                std::pair{&settings.socks, &automatic.socks}}) {
            *to = *from;
            to->enabled = false;
        }
        return automatic;
    }
    if (mode == "manual") {
        // A server without a port is not usable on this desktop.
        for (ProxyServer* s : {&settings.http, &settings.https, &settings.ftp, &settings.socks}) {
            if (s->port <= 0) s->enabled = false;
        }
        settings.autoConfigUrl.clear();
        return settings;
    }
    return std::nullopt;
}

std::optional<ProxySettings> ReadSystemProxySettings(std::int64_t timeLimitMs) {
    // The desktop's settings take precedence where a desktop session runs.
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktop && *desktop) {
        if (auto lines = ReadDesktopProxySettings(timeLimitMs)) {
            if (auto settings = ProxySettingsFromDesktop(*lines)) return settings;
        }
    }
    return ProxySettingsFromEnvironment([](const char* name) { return std::getenv(name); });
}

std::string GetProxyConfig(const ProxySettings& settings) {
    std::string config;
    if (settings.autoDiscovery) config += "wpad;";
    if (settings.autoConfig) config += "pac=" + WithoutUserInfo(settings.autoConfigUrl) + ";";
    AppendServer(config, "http", settings.http, 80);
    AppendServer(config, "https", settings.https, 443);
    AppendServer(config, "ftp", settings.ftp, 21);
    AppendServer(config, "socks", settings.socks, 1080);
    return config;
}

const ProxyServer* FindServer(const ProxySettings& settings, const std::string& proxyUrl) {
    if (proxyUrl.empty()) return nullptr;
    const std::pair<const ProxyServer*, ProxyEntry> servers[] = {
        {&settings.http, Entry(ProxyType::Http, settings.http, 80)},
        {&settings.https, Entry(ProxyType::Https, settings.https, 443)},
        {&settings.ftp, Entry(ProxyType::Ftp, settings.ftp, 21)},
        {&settings.socks, Entry(ProxyType::Socks, settings.socks, 1080)},
    };
    for (const auto& [server, entry] : servers) {
        if (!server->user.empty() && ProxyParser::GetProxyUrl(entry) == proxyUrl) return server;
    }
    return nullptr;
}

bool IsExcluded(const std::vector<std::string>& exceptions, const std::string& host, int port) {
    std::string name = Lower(host);
    if (name.size() > 1 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    for (std::string entry : exceptions) {
        if (entry == "*") return true;
        if (const auto slash = entry.find('/'); slash != std::string::npos) {
            // An IPv4 network such as 127.0.0.0/8, as desktops list them.
            in_addr network{};
            in_addr address{};
            const int bits = std::atoi(entry.c_str() + slash + 1);
            if (bits >= 0 && bits <= 32 &&
                ::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &network) == 1 &&
                ::inet_pton(AF_INET, name.c_str(), &address) == 1) {
                const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
                if ((ntohl(network.s_addr) & mask) == (ntohl(address.s_addr) & mask)) return true;
            }
            continue;
        }
        // An optional ":port" (not inside an IPv6 address).
        int entryPort = 0;
        const auto colon = entry.rfind(':');
        const auto bracket = entry.rfind(']');
        if (colon != std::string::npos && entry.find(':') == colon &&
            (bracket == std::string::npos || colon > bracket)) {
            entryPort = std::atoi(entry.c_str() + colon + 1);
            entry = entry.substr(0, colon);
        } else if (bracket != std::string::npos && colon == bracket + 1) {
            entryPort = std::atoi(entry.c_str() + colon + 1);
            entry = entry.substr(0, colon);
        }
        if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        if (entryPort != 0 && entryPort != port) continue;
        if (entry.rfind("*.", 0) == 0) entry = entry.substr(1);
        if (entry.empty()) continue;
        if (entry.front() == '.') {
            // ".example.com" matches the domain itself and every host below it.
            if (name == entry.substr(1)) return true;
            if (name.size() > entry.size() &&
                name.compare(name.size() - entry.size(), entry.size(), entry) == 0) {
                return true;
            }
        } else if (name == entry ||
                   (name.size() > entry.size() &&
                    name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
                    name[name.size() - entry.size() - 1] == '.')) {
            return true;
        }
    }
    return false;
}

ProxyEntry GetFirstProxy(const ProxySettings& settings, const std::string& scheme,
                         const std::string& host, int port) {
    if (settings.autoConfig && !settings.autoConfigUrl.empty()) {
        return ProxyEntry{ProxyType::AutoConfigurationUrl, {}, 0, settings.autoConfigUrl, {}, {}};
    }
    if (settings.autoDiscovery) {
        return ProxyEntry{ProxyType::AutoConfigurationUrl, {}, 0, "http://wpad/wpad.dat", {}, {}};
    }
    if (IsExcluded(settings.exceptions, host, port)) return {};
    const std::string s = Lower(scheme);
    if (s == "http" && settings.http.enabled) return Entry(ProxyType::Http, settings.http, 80);
    if (s == "https" && settings.https.enabled) {
        return Entry(ProxyType::Https, settings.https, 443);
    }
    if (s == "ftp" && settings.ftp.enabled) return Entry(ProxyType::Ftp, settings.ftp, 21);
    if (settings.socks.enabled) return Entry(ProxyType::Socks, settings.socks, 1080);
    return {};
}

}  // namespace qrn::http::posix
