#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrn::http {

// An absolute URL as libcurl's parser reads it.
struct UrlParts {
    std::string scheme;    // lower case
    std::string host;      // as written; an IPv6 address without its brackets
    int port = 0;          // the port written after the host; 0 when none is
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string path;      // as written; "/" when none is
};

// The parts of `text`, or nothing when it is no absolute URL with a host (or holds a NUL byte).
// Any scheme is taken.
std::optional<UrlParts> ParseUrl(const std::string& text);

// `reference` (an absolute URL, or one relative to `base` as a Location header may give it)
// resolved against the absolute URL `base`; nothing when either cannot be read.
std::optional<UrlParts> ResolveUrl(const std::string& base, const std::string& reference);

// The port a web scheme's servers listen on when a URL names none: 80 for http, 443 for https,
// 21 for ftp; 0 for any other scheme.
int DefaultPort(const std::string& scheme);

// "scheme://host[:port]": the scheme in lower case, an IPv6 host in brackets, and the port left
// out when it is 0 or the scheme's own.
std::string Origin(const std::string& scheme, const std::string& host, int port);

// "scheme://authority" for an authority as a configuration or a node list writes it ("host",
// "host:port", "[v6]:port", "user@host"): the scheme in lower case, the user information kept as
// written and the port left out when it is the scheme's own. Nothing when the authority names no
// host, an unusable port, or carries a path, query or fragment.
std::optional<std::string> OriginOfAuthority(const std::string& scheme,
                                             const std::string& authority);

// `text` (a URL, or an authority without a scheme) without the "user:password@" before its
// host: what a log, a record, a status or an analytics post may show of it.
std::string WithoutUserInfo(const std::string& text);

// `text` with the bytes a URL cannot carry as they are (controls, space, bytes beyond ASCII and
// `%<>{}|\"^`!*'()$,[]`), and those in `reserved`, written as "%XX" (upper-case hex). Letters,
// digits and "-_.~" always stay.
std::string PercentEncode(std::string_view text, std::string_view reserved);

// `text` with each "%XX" written as its byte; nothing when a "%" is not followed by two hex
// digits.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace qrn::http
