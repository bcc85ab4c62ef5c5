#include <optional>
#include <string>
#include <vector>

#include "qrn/http/Url.h"

#include <gtest/gtest.h>

namespace qrn::http {
namespace {

TEST(UrlTest, AbsoluteUrlsAreTakenApart) {
    struct Case {
        std::string text;
        std::optional<UrlParts> parts;
    };
    const std::vector<Case> cases = {
        {"HTTP://Host.example:8080/a%20b?q#f",
         UrlParts{"http", "Host.example", 8080, "", "", "/a%20b"}},
        {"https://[::1]/", UrlParts{"https", "::1", 0, "", "", "/"}},
        {"socks5h://us%20er:p%3Aw%40x@proxy:1080",
         UrlParts{"socks5h", "proxy", 1080, "us er", "p:w@x", "/"}},
        {"http://h", UrlParts{"http", "h", 0, "", "", "/"}},
        {"no-scheme.example/path", std::nullopt},
        {"file:///etc/proxy.pac", std::nullopt},
        {"http://h:99999/", std::nullopt},
        {"http://h x/", std::nullopt},
        {"", std::nullopt},
        // Found by the pac_answer fuzz target: libcurl stops at the NUL and took "http://h".
        {std::string("http://h\0/ http://user:pw@other/", 33), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<UrlParts> parts = ParseUrl(c.text);
        ASSERT_EQ(parts.has_value(), c.parts.has_value());
        if (!parts) continue;
        EXPECT_EQ(parts->scheme, c.parts->scheme);
        EXPECT_EQ(parts->host, c.parts->host);
        EXPECT_EQ(parts->port, c.parts->port);
        EXPECT_EQ(parts->user, c.parts->user);
        EXPECT_EQ(parts->password, c.parts->password);
        EXPECT_EQ(parts->path, c.parts->path);
    }
}

TEST(UrlTest, OriginsLeaveOutTheSchemesOwnPort) {
    EXPECT_EQ(Origin("HTTP", "h", 80), "http://h");
    EXPECT_EQ(Origin("https", "h", 80), "https://h:80");
    EXPECT_EQ(Origin("https", "::1", 443), "https://[::1]");
    EXPECT_EQ(Origin("socks5", "s", 1080), "socks5://s:1080");
    EXPECT_EQ(OriginOfAuthority("http", "user@h:80"), "http://user@h");
    EXPECT_EQ(OriginOfAuthority("https", "[::1]:8443"), "https://[::1]:8443");
    for (const char* bad : {"h/x", "h?x", "h#x", "h:99999", "", "@"}) {
        EXPECT_EQ(OriginOfAuthority("http", bad), std::nullopt) << bad;
    }
}

TEST(UrlTest, PercentEncodingRoundTripsAndRefusesBrokenEscapes) {
    EXPECT_EQ(PercentEncode("a b/\xC3\xA9%?#!~", "?#"), "a%20b/%C3%A9%25%3F%23%21~");
    EXPECT_EQ(PercentEncode("a/b", "/"), "a%2Fb");
    EXPECT_EQ(PercentDecode("a%20b%2f%C3%A9"), "a b/\xC3\xA9");
    for (const char* broken : {"%", "%2", "%zz", "a%g0"}) {
        EXPECT_EQ(PercentDecode(broken), std::nullopt) << broken;
    }
}

}  // namespace
}  // namespace qrn::http
