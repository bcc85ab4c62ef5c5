#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include <sys/wait.h>

#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "posix/AutomaticProxy.h"
#include "posix/PacHelper.h"
#include "posix/ProxyFactoryImpl.h"
#include "posix/ProxyImpl.h"
#include "posix/ProxyParser.h"
#include "posix/ProxySettings.h"

namespace qrn::http::posix {
namespace {

using qrn::testing::FaultPlan;
using qrn::testing::TempDir;
using qrn::testing::TestNode;

using Environment = std::map<std::string, std::string>;

std::optional<ProxySettings> FromEnvironment(const Environment& environment) {
    return ProxySettingsFromEnvironment([&](const char* name) -> const char* {
        const auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
    });
}

// True when this process has no child left, running or unreaped.
bool NoChildren() { return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(ProxySettingsTest, EnvironmentGivesConfigurationAndProxies) {
    struct Case {
        std::string name;
        Environment environment;
        std::string config;
        std::vector<std::pair<std::string, std::string>> urls;  // request URL -> proxy URL
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "", {{"http://example.com/", ""}}},
        {"http only",
         {{"http_proxy", "http://proxy.local:3128/"}},
         "http=proxy.local:3128;",
         {{"http://example.com/a", "http://proxy.local:3128"},
          {"https://example.com/a", ""},
          {"ftp://example.com/a", ""}}},
        {"upper case and default ports",
         {{"HTTP_PROXY", "proxy.local"}, {"HTTPS_PROXY", "secure.local"}},
         "http=proxy.local:80;https=secure.local:443;",
         // The URL leaves out the scheme's own port.
         {{"http://example.com/", "http://proxy.local"},
          {"https://example.com/", "http://secure.local:443"}}},
        {"lower case wins",
         {{"http_proxy", "a.local:1111"}, {"HTTP_PROXY", "b.local:2222"}},
         "http=a.local:1111;",
         {{"http://example.com/", "http://a.local:1111"}}},
        {"socks for everything",
         {{"all_proxy", "socks5://socks.local:1080"}},
         "socks=socks.local:1080;",
         {{"http://example.com/", "socks5://socks.local:1080"},
          {"https://example.com/", "socks5://socks.local:1080"}}},
        {"http for the schemes without their own",
         {{"ALL_PROXY", "http://all.local:3128"}, {"https_proxy", "secure.local:8443"}},
         "http=all.local:3128;https=secure.local:8443;ftp=all.local:3128;",
         {{"ftp://example.com/f", "http://all.local:3128"},
          {"https://example.com/", "http://secure.local:8443"}}},
        {"another scheme stays written out",
         {{"https_proxy", "socks5h://socks.local:9050"}},
         "https=socks5h://socks.local:9050;",
         {{"https://example.com/", "socks5h://socks.local:9050"}}},
        {"credentials stay out of the texts",
         {{"http_proxy", "http://user:secret@proxy.local:3128"}},
         "http=proxy.local:3128;",
         {{"http://example.com/", "http://proxy.local:3128"}}},
        {"exceptions",
         {{"http_proxy", "proxy.local:3128"},
          {"no_proxy", "localhost, .internal.example,example.org:8080 10.0.0.0/8,[::1]"}},
         "http=proxy.local:3128;",
         {{"http://localhost/", ""},
          {"http://LOCALHOST:81/", ""},
          {"http://a.internal.example/", ""},
          {"http://internal.example/", ""},
          {"http://example.org:8080/", ""},
          {"http://www.example.org:8080/", ""},
          {"http://example.org/", "http://proxy.local:3128"},
          {"http://notexample.org:8080/", "http://proxy.local:3128"},
          {"http://10.1.2.3/", ""},
          {"http://11.1.2.3/", "http://proxy.local:3128"},
          {"http://[::1]:8080/", ""}}},
        {"no proxy at all",
         {{"http_proxy", "proxy.local:3128"}, {"NO_PROXY", "*"}},
         "http=proxy.local:3128;",
         {{"http://example.com/", ""}}},
        {"configuration script first",
         {{"auto_proxy", "http://pac.local/proxy.pac"}, {"http_proxy", "proxy.local:3128"}},
         "pac=http://pac.local/proxy.pac;http=proxy.local:3128;",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto settings = FromEnvironment(c.environment);
        EXPECT_EQ(settings.has_value(), !c.environment.empty());
        ProxyImpl proxy(1000, settings);
        EXPECT_EQ(proxy.GetProxyConfig(), c.config);
        for (const auto& [url, expected] : c.urls) {
            SCOPED_TRACE(url);
            EXPECT_EQ(proxy.GetProxyForUrl(url), expected);
        }
    }
}

TEST(ProxySettingsTest, ConfigurationTextOrder) {
    ProxySettings settings;
    settings.autoDiscovery = true;
    settings.http = {true, "p", 3128};
    EXPECT_EQ(GetProxyConfig(settings), "wpad;http=p:3128;");
    settings.autoConfig = true;
    settings.autoConfigUrl = "file:///etc/proxy.pac";
    settings.https = {true, "s", 0};
    settings.ftp = {true, "f", 0};
    settings.socks = {true, "k", 0};
    EXPECT_EQ(GetProxyConfig(settings),
              "wpad;pac=file:///etc/proxy.pac;http=p:3128;https=s:443;ftp=f:21;socks=k:1080;");
    EXPECT_EQ(GetProxyConfig(ProxySettings()), "");
}

TEST(ProxySettingsTest, DesktopSettings) {
    const auto manual = ProxySettingsFromDesktop(
        "mode=manual\nautoconfig-url=\nignore-hosts=localhost,127.0.0.0/8\n"
        "http.host=proxy.corp\nhttp.port=3128\nhttps.host=\nhttps.port=0\n"
        "ftp.host=\nftp.port=0\nsocks.host=socks.corp\nsocks.port=1080\n");
    ASSERT_TRUE(manual);
    EXPECT_EQ(GetProxyConfig(*manual), "http=proxy.corp:3128;socks=socks.corp:1080;");
    EXPECT_TRUE(IsExcluded(manual->exceptions, "127.0.0.1", 80));

    const auto automatic =
        ProxySettingsFromDesktop("mode=auto\nautoconfig-url=http://wpad.corp/proxy.pac\n");
    ASSERT_TRUE(automatic);
    EXPECT_EQ(GetProxyConfig(*automatic), "pac=http://wpad.corp/proxy.pac;");
    const auto discovery = ProxySettingsFromDesktop("mode=auto\nautoconfig-url=\n");
    ASSERT_TRUE(discovery);
    EXPECT_EQ(GetProxyConfig(*discovery), "wpad;");

    EXPECT_FALSE(ProxySettingsFromDesktop("mode=none\nhttp.host=p\nhttp.port=1\n"));
    EXPECT_FALSE(ProxySettingsFromDesktop(""));
}

TEST(ProxySettingsTest, DesktopHelperReadsGnomeSettings) {
    // The in-memory backend gives the schema's defaults without touching the user's settings.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    const auto lines = ReadDesktopProxySettings(10000);
    if (!lines) GTEST_SKIP() << "GIO or the proxy schema is not installed";
    EXPECT_NE(lines->find("mode=none\n"), std::string::npos) << *lines;
    EXPECT_FALSE(ProxySettingsFromDesktop(*lines));
}

TEST(ProxyParserTest, ProxyUrls) {
    struct Case {
        std::string scheme, host;
        int port;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"http", "proxy", 8080, "http://proxy:8080"},
        {"socks5", "socks.local", 1080, "socks5://socks.local:1080"},
        {"http", "proxy", 0, "http://proxy"},
        {"http", "proxy", 65536, "http://proxy"},
        {"http", "https://secure.local:1", 8443, "https://secure.local:8443"},
        {"http", "http://as.written/", 0, "http://as.written/"},
        {"http", "", 80, ""},
        {"", "proxy", 80, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme + " " + c.host);
        EXPECT_EQ(ProxyParser::GetProxyUrl(c.scheme, c.host, c.port), c.url);
    }
    EXPECT_EQ(ProxyParser::GetProxyUrl(ProxyEntry{ProxyType::Socks, "s", 9050, {}}),
              "socks5://s:9050");
    EXPECT_EQ(ProxyParser::GetProxyUrl(ProxyEntry{ProxyType::Https, "h", 8443, {}}),
              "http://h:8443");
    EXPECT_EQ(ProxyParser::GetProxyUrl(ProxyEntry{}), "");
}

TEST(ProxyParserTest, FirstEntryOfAConfigurationResultDecides) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DIRECT", ""},
        {"", ""},
        {"PROXY proxy.local:3128; DIRECT", "http://proxy.local:3128"},
        {"  proxy proxy.local:8080 ", "http://proxy.local:8080"},
        {"SOCKS socks.local:1080", "socks5://socks.local:1080"},
        {"SOCKS5 socks.local:9050; PROXY p:1", "socks5://socks.local:9050"},
        {"HTTPS secure.local:8443", "https://secure.local:8443"},
        {"DIRECT; PROXY proxy.local:3128", ""},
        {"BOGUS proxy.local:1", ""},
        {"PROXY", ""},
    };
    for (const auto& [result, url] : cases) {
        SCOPED_TRACE(result);
        EXPECT_EQ(ProxyParser::GetProxyUrlFromPacResult(result), url);
    }
}

// Found by the pac_answer fuzz target: the URL was read up to its first NUL byte and the text
// after the next slash appended to it, giving a proxy "URL" with spaces and credentials in it.
TEST(ProxyParserTest, AResultWithANulByteGivesNoProxy) {
    const unsigned char input[] = {
        0x48, 0x54, 0x54, 0x50, 0x53, 0x20, 0x68, 0x74, 0x74, 0x70, 0x73, 0x3a, 0x2f, 0x2f, 0x75,
        0x73, 0x65, 0x72, 0x3a, 0x70, 0x77, 0x40, 0x70, 0x2e, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5b, 0x3a, 0xc6, 0xce, 0xa2, 0xff,
        0xff, 0xff, 0xff, 0xfa, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x65, 0x73, 0x74, 0x3a, 0x34, 0x32, 0x37, 0x35, 0x2f, 0x20, 0x68, 0x74,
        0x74, 0x70, 0x73, 0x3a, 0x2f, 0x2f, 0x75, 0x73, 0x65, 0x72, 0x3a, 0x70, 0x77, 0x40, 0x70,
        0x2e, 0x74, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x5b, 0x3a, 0xc6, 0xce, 0xa2, 0xff, 0xff, 0xff, 0xff, 0xfa, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x65, 0x73, 0x74, 0x3a, 0x78,
        0x3b};
    const std::string result(reinterpret_cast<const char*>(input), sizeof input);
    EXPECT_EQ(ProxyParser::GetProxyUrlFromPacResult(result), "");
    EXPECT_EQ(ProxyParser::GetProxyUrl("http", std::string("proxy\0.test", 11), 3128), "");
}

TEST(ProxyFactoryImplTest, TimeLimitIsTheSumOfTheTimeouts) {
    EXPECT_EQ(ProxyFactoryImpl(5000, 5000, 5000, 5000).GetTimeLimitMs(), 20000);
    EXPECT_EQ(ProxyFactoryImpl(0, 0, 0, 0).GetTimeLimitMs(), 0);
    EXPECT_EQ(ProxyFactoryImpl(INT32_MAX, INT32_MAX, 1, 1).GetTimeLimitMs(),
              2 * static_cast<std::int64_t>(INT32_MAX) + 2);
}

TEST(AutomaticProxyTest, ScriptResults) {
    struct Case {
        std::string name, script, url;
        std::string proxy;
    };
    const std::vector<Case> cases = {
        {"direct", "function FindProxyForURL(url, host) { return 'DIRECT'; }",
         "http://example.com/", ""},
        {"proxy", "function FindProxyForURL(url, host) { return 'PROXY p.local:3128; DIRECT'; }",
         "http://example.com/", "http://p.local:3128"},
        {"socks", "function FindProxyForURL(url, host) { return 'SOCKS s.local:1080'; }",
         "https://example.com/", "socks5://s.local:1080"},
        {"by host",
         "function FindProxyForURL(url, host) {\n"
         "  if (host == 'inside.example') return 'DIRECT';\n"
         "  return 'PROXY ' + host.split('.')[0] + '.proxy:' + (url.indexOf('https') == 0 ? 443 : "
         "80);\n"
         "}",
         "https://outside.example/x", "http://outside.proxy:443"},
        {"helper functions",
         "function FindProxyForURL(url, host) {\n"
         "  var checks = [isPlainHostName('intranet'), !isPlainHostName(host),\n"
         "    dnsDomainIs(host, '.example.com'), localHostOrDomainIs('www', 'www.example.com'),\n"
         "    isResolvable('localhost'), dnsResolve('localhost') == '127.0.0.1',\n"
         "    isInNet('127.0.0.1', '127.0.0.0', '255.0.0.0'), !isInNet('10.1.1.1', '127.0.0.0', "
         "'255.0.0.0'),\n"
         "    dnsDomainLevels(host) == 2, shExpMatch(url, 'http://*.example.com/*'),\n"
         "    !shExpMatch(host, '*.org'), shExpMatch('a.b', 'a?b'),\n"
         "    typeof myIpAddress() == 'string', weekdayRange('SUN', 'SAT'),\n"
         "    dateRange('JAN', 'DEC'), dateRange(1, 31), timeRange(0, 24, 'GMT'),\n"
         "    !isResolvable('name.that.cannot.resolve.invalid')];\n"
         "  for (var i = 0; i < checks.length; i++) if (!checks[i]) return 'PROXY failed' + i + "
         "':1';\n"
         "  return 'PROXY passed:1';\n"
         "}",
         "http://www.example.com/page", "http://passed:1"},
        {"syntax error", "function FindProxyForURL(url, host) { return 'PROXY p:1' ",
         "http://example.com/", ""},
        {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }",
         "http://example.com/", ""},
        {"no function", "var x = 1;", "http://example.com/", ""},
        {"not a string", "function FindProxyForURL(url, host) { return 42; }",
         "http://example.com/", ""},
        {"invalid url", "function FindProxyForURL(url, host) { return 'PROXY p:1'; }", "nonsense",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutomaticProxy proxy(AutomaticProxy::Script{c.script}, 20000);
        EXPECT_EQ(proxy.GetProxyForUrl(c.url), c.proxy);
        EXPECT_EQ(proxy.GetProxyConfig(), "");
    }
    EXPECT_TRUE(NoChildren());
}

TEST(AutomaticProxyTest, RunawayScriptEndsAtTheLimit) {
    for (const std::string body : {"while (true) {}", "for (;;) { var a = [1, 2, 3]; }"}) {
        SCOPED_TRACE(body);
        AutomaticProxy proxy(
            AutomaticProxy::Script{"function FindProxyForURL(u, h) { " + body + " }"}, 300);
        EXPECT_EQ(proxy.GetProxyForUrl("http://example.com/"), "");
        // The helper was killed and reaped: nothing keeps running.
        EXPECT_TRUE(NoChildren());
    }
}

class PacTest : public ::testing::Test {
protected:
    PacTest() : factory_(proxies_) {
        origin_.AddFile("/data", testing::Pattern(3000));
        proxy_.EnableForwarding();
    }

    // A request for the origin's file with `proxy`.
    Status FetchThrough(const std::shared_ptr<Proxy>& proxy) {
        body_.str("");
        return factory_.Create(Params(origin_.Url("/data"), writer_), proxy)->GetResponse();
    }

    std::string ProxyScript(const std::string& result) {
        return "function FindProxyForURL(url, host) { return '" + result + "'; }";
    }

    DirectProxyFactory proxies_;
    CurlRequestFactory factory_;
    TestNode origin_;
    TestNode proxy_;
    TempDir dir_;
    std::stringstream body_;
    StringstreamWriter writer_{body_};
};

TEST_F(PacTest, ScriptFromAFileSendsRequestsThroughTheProxy) {
    const std::string pac =
        dir_.Write("proxy.pac", ProxyScript("PROXY 127.0.0.1:" + std::to_string(proxy_.Port())));
    ProxySettings settings;
    settings.autoConfig = true;
    settings.autoConfigUrl = "file://" + pac;
    auto proxy = std::make_shared<ProxyImpl>(20000, settings);
    const Status status = FetchThrough(proxy);
    EXPECT_EQ(status.state, State::Succeeded);
    EXPECT_EQ(status.proxyConfig, "pac=file://" + pac + ";");
    EXPECT_EQ(status.proxyUrl, "http://127.0.0.1:" + std::to_string(proxy_.Port()));
    EXPECT_EQ(body_.str(), testing::Pattern(3000));
    const auto seen = proxy_.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, origin_.Url("/data"));
    EXPECT_EQ(origin_.Requests().size(), 1u);
}

TEST_F(PacTest, ScriptFromAServer) {
    TestNode pacServer;
    pacServer.AddFile("/proxy.pac",
                      ProxyScript("PROXY 127.0.0.1:" + std::to_string(proxy_.Port())));
    AutomaticProxy proxy(pacServer.Url("/proxy.pac"), 20000);
    EXPECT_EQ(proxy.GetProxyForUrl(origin_.Url("/data")),
              "http://127.0.0.1:" + std::to_string(proxy_.Port()));
    // A script that is missing or slower than the limit: direct.
    EXPECT_EQ(AutomaticProxy(pacServer.Url("/missing.pac"), 20000).GetProxyForUrl(origin_.Url("/")),
              "");
    // A server of its own: the script fetched above is kept for a while.
    TestNode slowServer;
    slowServer.AddFile("/slow.pac", ProxyScript("PROXY 127.0.0.1:1"));
    FaultPlan slow;
    slow.headerDelay = std::chrono::seconds(30);
    slowServer.SetFaultPlan(slow);
    EXPECT_EQ(AutomaticProxy(slowServer.Url("/slow.pac"), 300).GetProxyForUrl(origin_.Url("/")),
              "");
}

TEST_F(PacTest, FailedLookupsConnectDirectly) {
    TestNode closed;
    const std::string unreachable = closed.Url("/proxy.pac");
    closed.Stop();
    const std::string runaway =
        dir_.Write("runaway.pac", "function FindProxyForURL(u, h) { while (true) {} }");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unreachable server", unreachable},
        {"missing file", "file://" + dir_.Path() + "/missing.pac"},
        {"unsupported scheme", "ftp://127.0.0.1/proxy.pac"},
        {"script that never returns", "file://" + runaway},
    };
    for (const auto& [name, url] : cases) {
        SCOPED_TRACE(name);
        ProxySettings settings;
        settings.autoConfig = true;
        settings.autoConfigUrl = url;
        const Status status = FetchThrough(std::make_shared<ProxyImpl>(500, settings));
        EXPECT_EQ(status.state, State::Succeeded);
        EXPECT_EQ(status.proxyUrl, "");
        EXPECT_EQ(status.proxyConfig, "pac=" + url + ";");
    }
    EXPECT_TRUE(proxy_.Requests().empty());
    EXPECT_EQ(origin_.Requests().size(), cases.size());
    EXPECT_TRUE(NoChildren());
}

TEST_F(PacTest, DirectAndSocksResults) {
    EXPECT_EQ(AutomaticProxy(AutomaticProxy::Script{ProxyScript("DIRECT")}, 5000)
                  .GetProxyForUrl(origin_.Url("/data")),
              "");
    const std::string socks =
        AutomaticProxy(AutomaticProxy::Script{ProxyScript("SOCKS 127.0.0.1:1")}, 5000)
            .GetProxyForUrl(origin_.Url("/data"));
    EXPECT_EQ(socks, "socks5://127.0.0.1:1");
    // A limit of 0 is no limit, not an instant time-out.
    EXPECT_EQ(AutomaticProxy(AutomaticProxy::Script{ProxyScript("PROXY 127.0.0.1:2")}, 0)
                  .GetProxyForUrl(origin_.Url("/data")),
              "http://127.0.0.1:2");
}

TEST_F(PacTest, EnvironmentProxyCarriesRequests) {
    ::unsetenv("XDG_CURRENT_DESKTOP");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "auto_proxy",
                             "AUTO_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    const std::string proxyHost = "127.0.0.1:" + std::to_string(proxy_.Port());
    ::setenv("http_proxy", ("http://" + proxyHost).c_str(), 1);
    ProxyFactoryImpl system(5000, 5000, 5000, 5000);
    const Status through = FetchThrough(system.GetProxy());
    EXPECT_EQ(through.state, State::Succeeded);
    EXPECT_EQ(through.proxyConfig, "http=" + proxyHost + ";");
    EXPECT_EQ(through.proxyUrl, "http://" + proxyHost);
    EXPECT_EQ(body_.str(), testing::Pattern(3000));
    EXPECT_EQ(proxy_.Requests().size(), 1u);

    // Excepted hosts go directly, with the same configuration in force.
    ::setenv("no_proxy", "127.0.0.1", 1);
    const Status direct = FetchThrough(system.GetProxy());
    EXPECT_EQ(direct.state, State::Succeeded);
    EXPECT_EQ(direct.proxyUrl, "");
    EXPECT_EQ(direct.proxyConfig, "http=" + proxyHost + ";");
    EXPECT_EQ(proxy_.Requests().size(), 1u);
    EXPECT_EQ(origin_.Requests().size(), 2u);

    // With nothing set, nothing is configured; requests connect directly.
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    const auto none = system.GetProxy();
    EXPECT_EQ(none->GetProxyConfig(), "");
    EXPECT_EQ(none->GetProxyForUrl(origin_.Url("/data")), "");
}

TEST_F(PacTest, CredentialsGoOnlyToTheirOwnProxyAndNeverIntoTheStatus) {
    const std::string port = std::to_string(proxy_.Port());
    const std::string pac =
        "file://" + dir_.Write("proxy.pac", ProxyScript("PROXY 127.0.0.1:" + port));
    const std::string desktopServer =
        "http.host=127.0.0.1\nhttp.authentication-user=desk\n"
        "http.authentication-password=top secret\n";
    struct Case {
        std::string name;
        std::optional<ProxySettings> settings;
        std::string authorization;  // the Proxy-Authorization the proxy sees; empty: none
    };
    const std::vector<Case> cases = {
        {"environment, percent-encoded",
         FromEnvironment({{"http_proxy", "http://us%20er:p%3Aw%40x@127.0.0.1:" + port + "/"}}),
         "Basic dXMgZXI6cDp3QHg="},
        {"environment without credentials", FromEnvironment({{"http_proxy", "127.0.0.1:" + port}}),
         ""},
        {"desktop, manual",
         ProxySettingsFromDesktop("mode=manual\nhttp.port=" + port + "\n" + desktopServer),
         "Basic ZGVzazp0b3Agc2VjcmV0"},
        {"desktop, a script naming the configured proxy",
         ProxySettingsFromDesktop("mode=auto\nautoconfig-url=" + pac + "\nhttp.port=" + port +
                                  "\n" + desktopServer),
         "Basic ZGVzazp0b3Agc2VjcmV0"},
        // A script may come from anywhere: it does not get the credentials of another proxy.
        {"desktop, a script naming another proxy",
         ProxySettingsFromDesktop("mode=auto\nautoconfig-url=" + pac + "\nhttp.port=1\n" +
                                  desktopServer),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.settings);
        proxy_.ClearRequests();
        const Status status = FetchThrough(std::make_shared<ProxyImpl>(20000, c.settings));
        EXPECT_EQ(status.state, State::Succeeded) << status.errorDetails;
        EXPECT_EQ(status.proxyUrl, "http://127.0.0.1:" + port);
        const auto seen = proxy_.Requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto header = seen[0].headers.find("proxy-authorization");
        EXPECT_EQ(header == seen[0].headers.end() ? "" : header->second, c.authorization);
        for (const std::string& text :
             {status.proxyConfig, status.proxyUrl, status.errorSummary, status.errorDetails}) {
            EXPECT_EQ(text.find("w@x"), std::string::npos) << text;
            EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        }
    }
}

TEST_F(PacTest, SessionResolvesItsProxyOnce) {
    const std::string pac =
        dir_.Write("proxy.pac", ProxyScript("PROXY 127.0.0.1:" + std::to_string(proxy_.Port())));
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::setenv("auto_proxy", ("file://" + pac).c_str(), 1);
    posix::ProxyFactoryImpl system(1000, 1000, 1000, 1000);
    CurlRequestFactory factory(system);
    auto session = RoundRobinSessionFactory().Create();
    for (int i = 0; i < 2; ++i) {
        auto request = factory.Create(Params(origin_.Url("/data"), writer_), session);
        EXPECT_EQ(request->GetResponse().state, State::Succeeded);
    }
    ::unsetenv("auto_proxy");
    const auto seen = proxy_.Requests();
    ASSERT_EQ(seen.size(), 2u);
    // Both went through one connection to the proxy.
    EXPECT_EQ(seen[0].connection, seen[1].connection);
}

}  // namespace
}  // namespace qrn::http::posix
