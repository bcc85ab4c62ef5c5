/*
 * Splits, resolves, rebuilds and percent-codes URLs, leaving the parsing itself to libcurl's URL
 * API. ParseUrl and ResolveUrl fill a temporary handle and hand it to PartsOf, which copies the
 * pieces into plain strings. Origin does the reverse for scheme, host and port, and
 * OriginOfAuthority chains the two to normalize an authority. Input that cannot be parsed or
 * decoded comes back as nullopt rather than as a partial result.
 */
#include "qrn/http/Url.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace qrn::http {

namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

// A part of a parsed URL; nothing when the URL has none.
std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    // libcurl allocates the text, so it is owned right after the check and released with curl_free
    // once the copy is made.
    char* raw = nullptr;
    if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
    const std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Gives -1 for a character that is not a hex digit, which PercentDecode relies on to reject bad
// escapes.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The parts of the URL a handle holds; nothing without a scheme or a host.
std::optional<UrlParts> PartsOf(CURLU* url) {
    UrlParts parts;
    parts.scheme = Lower(Part(url, CURLUPART_SCHEME).value_or(std::string()));
    parts.host = Part(url, CURLUPART_HOST).value_or(std::string());
    if (parts.scheme.empty() || parts.host.empty()) return std::nullopt;
    // An IPv6 host arrives in brackets and is kept bare, so "[::1]" becomes "::1". Origin puts the
    // brackets back when it sees a colon.
    if (parts.host.size() > 1 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    }
    // Without a port in the URL the field keeps its initial value; the scheme's default is not
    // filled in here.
    if (const auto port = Part(url, CURLUPART_PORT)) {
        std::from_chars(port->data(), port->data() + port->size(), parts.port);
    }
    // User and password are stored decoded, unlike the path, which keeps its escapes.
    parts.user = Part(url, CURLUPART_USER, CURLU_URLDECODE).value_or(std::string());
    parts.password = Part(url, CURLUPART_PASSWORD, CURLU_URLDECODE).value_or(std::string());
    parts.path = Part(url, CURLUPART_PATH).value_or(std::string("/"));
    return parts;
}

}  // namespace

std::optional<UrlParts> ParseUrl(const std::string& text) {
    // libcurl reads up to the first NUL byte: the rest would be dropped unseen.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    // Proxy and script addresses use schemes libcurl itself may not speak (socks5h, file).
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        return std::nullopt;
    }
    return PartsOf(url.get());
}

std::optional<UrlParts> ResolveUrl(const std::string& base, const std::string& reference) {
    if (base.find('\0') != std::string::npos || reference.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return std::nullopt;
    // Setting a URL on a handle that holds one resolves it against that, as a redirect does.
    if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
            CURLUE_OK) {
        return std::nullopt;
    }
    return PartsOf(url.get());
}

int DefaultPort(const std::string& scheme) {
    // A proxy's port is always written out, also for socks schemes.
    static const std::pair<const char*, int> kPorts[] = {{"http", 80}, {"https", 443}, {"ftp", 21}};
    const std::string lower = Lower(scheme);
    for (const auto& [name, port] : kPorts) {
        if (lower == name) return port;
    }
    // Zero stands for an unknown scheme. Origin never writes a port of 0, so for such schemes it
    // writes out whatever other port it is given.
    return 0;
}

std::string Origin(const std::string& scheme, const std::string& host, int port) {
    const std::string lower = Lower(scheme);
    std::string origin = lower + "://";
    origin += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != 0 && port != DefaultPort(lower)) {
        // Appended piece by piece: ":" + std::to_string(port) trips a false -Wrestrict of g++ 12 at -O3.
        origin += ':';
        origin += std::to_string(port);
    }
    return origin;
}

std::optional<std::string> OriginOfAuthority(const std::string& scheme,
                                             const std::string& authority) {
    // One of these characters would end the authority early and turn the rest into a path, query
    // or fragment.
    if (authority.find_first_of("/?#") != std::string::npos) return std::nullopt;
    const std::optional<UrlParts> parts = ParseUrl(scheme + "://" + authority + "/");
    if (!parts) return std::nullopt;
    const std::string origin = Origin(parts->scheme, parts->host, parts->port);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return origin;
    const auto hostStart = origin.find("://") + 3;
    return origin.substr(0, hostStart) + authority.substr(0, at + 1) + origin.substr(hostStart);
}

std::string WithoutUserInfo(const std::string& text) {
    const auto schemeEnd = text.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = text.find_first_of("/?#", authorityStart);
    const auto at =
        text.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart ||
        (authorityEnd != std::string::npos && at >= authorityEnd)) {
        return text;
    }
    return text.substr(0, authorityStart) + text.substr(at + 1);
}

std::string PercentEncode(std::string_view text, std::string_view reserved) {
    static constexpr std::string_view kIllegal = "%<>{}|\\\"^`!*'()$,[]";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                c == '~';
        // '%' is in the illegal set, so text that is already encoded gets encoded again: "%20"
        // becomes "%2520". Bytes outside ASCII are escaped one by one, and unreserved characters
        // stay even if the caller lists them as reserved.
        if (!unreserved && (byte <= 0x20 || byte >= 0x7F || kIllegal.find(c) != kIllegal.npos ||
                            reserved.find(c) != reserved.npos)) {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        } else {
            encoded += c;
        }
    }
    return encoded;
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        // The length is tested first so that the two digits can be read. "%4" is rejected, while
        // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
        if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
        i += 2;
    }
    return decoded;
}

}  // namespace qrn::http
