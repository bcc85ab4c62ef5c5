// Proxy auto-configuration against a hostile configuration source: scripts that eat memory or
// never end, run by the real helper; what the helper can see of this process's environment; the
// user information of configured URLs in diagnostics; and how the script itself is fetched.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/testing/Certificates.h"
#include "qrn/testing/Nginx.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "posix/AutomaticProxy.h"
#include "posix/PacHelper.h"
#include "posix/ProxyImpl.h"
#include "posix/ProxySettings.h"

namespace qrn::http::posix {
namespace {

using qrn::testing::Certificates;
using qrn::testing::FaultPlan;
using qrn::testing::Nginx;
using qrn::testing::TempDir;
using qrn::testing::TestNode;
using Clock = std::chrono::steady_clock;

std::string Script(const std::string& body) {
    return "function FindProxyForURL(url, host) { " + body + " }";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process ids of this process's children, from /proc.
std::vector<pid_t> Children() {
    std::vector<pid_t> children;
    DIR* proc = ::opendir("/proc");
    if (!proc) return children;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
        // "pid (name) state ppid ...": the name may hold spaces, the last ')' ends it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid()) children.push_back(pid);
    }
    ::closedir(proc);
    return children;
}

// The most memory (bytes) any waited-for child of this process held at once.
long MaxChildResidentBytes() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss * 1024L;
}

TEST(PacHostileTest, TheHelperStopsRunawayScriptsLongBeforeTheLookupLimit) {
    struct Case {
        std::string name;
        std::string body;
        std::int64_t timeLimitMs;
    };
    // Each would run until the lookup limit (or for ever without one) and the first two would
    // take gigabytes on the way.
    const std::vector<Case> cases = {
        {"memory, failing when refused",
         "var a = []; for (;;) a.push(new Array(1 << 16).join('x') + a.length);", 20000},
        {"memory, going on when refused",
         "var a = []; for (;;) { try { a.push(new Array(1 << 16).join('y') + a.length); } "
         "catch (e) {} }",
         20000},
        {"endless loop, lookup limit", "for (;;) {}", 20000},
        {"endless loop, no lookup limit", "for (;;) {}", 0},
        {"recursion", "function f(n) { return f(n + 1) + 1; } return f(0);", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::now();
        AutomaticProxy proxy(AutomaticProxy::Script{Script(c.body)}, c.timeLimitMs);
        EXPECT_EQ(proxy.GetProxyForUrl(
                      "http://" + std::to_string(start.time_since_epoch().count()) + ".example/"),
                  "");
        // The helper's own limits ended it: far from the 20 s of the lookup limit.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
        // Its heap cap held (a sanitizer's quarantine of freed blocks counts too).
        EXPECT_LT(MaxChildResidentBytes(), 1L << 30);
        EXPECT_TRUE(Children().empty());
    }
    // An honest script still works under the limits.
    AutomaticProxy honest(AutomaticProxy::Script{Script("return 'PROXY p.local:3128';")}, 0);
    EXPECT_EQ(honest.GetProxyForUrl("http://honest.example/"), "http://p.local:3128");
}

TEST(PacHostileTest, TheHelperDoesNotSeeTheProxyCredentials) {
    ::setenv("http_proxy", "http://user:hunter2@127.0.0.1:1/", 1);
    ::setenv("https_proxy", "http://user:hunter2@127.0.0.1:1/", 1);
    ::setenv("QRN_UNRELATED", "hunter2", 1);
    ::setenv("TZ", "UTC", 1);
    // A script that runs long enough to be looked at from outside.
    auto lookup = std::async(std::launch::async, [] {
        return AutomaticProxy::Evaluate(Script("for (;;) {}"), "http://example.com/", "example.com",
                                        Clock::now() + std::chrono::seconds(20));
    });
    std::string environment;
    for (int i = 0; i < 500 && environment.empty(); ++i) {
        for (const pid_t child : Children()) {
            environment = ReadAll("/proc/" + std::to_string(child) + "/environ");
        }
        if (environment.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(lookup.get());
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("QRN_UNRELATED");
    ASSERT_FALSE(environment.empty()) << "the helper was not seen running";
    EXPECT_EQ(environment.find("hunter2"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("_proxy"), std::string::npos) << environment;
    EXPECT_NE(environment.find("TZ=UTC"), std::string::npos) << environment;
}

TEST(PacHostileTest, UserInformationNeverReachesTheStatus) {
    TestNode proxyServer;
    proxyServer.EnableForwarding();
    TestNode pacServer;
    pacServer.AddFile(
        "/x.pac", Script("return 'PROXY 127.0.0.1:" + std::to_string(proxyServer.Port()) + "';"));
    TestNode origin;
    origin.AddFile("/data", "payload");
    const std::string pacUrl =
        "http://carol:pw-carol@127.0.0.1:" + std::to_string(pacServer.Port()) + "/x.pac";
    struct Case {
        std::string name;
        std::optional<ProxySettings> settings;
        std::string config;
    };
    const std::vector<Case> cases = {
        {"environment", ProxySettingsFromEnvironment([&](const char* name) -> const char* {
             return std::string(name) == "auto_proxy" ? pacUrl.c_str() : nullptr;
         }),
         "pac=http://127.0.0.1:" + std::to_string(pacServer.Port()) + "/x.pac;"},
        {"desktop, script", ProxySettingsFromDesktop("mode=auto\nautoconfig-url=" + pacUrl + "\n"),
         "pac=http://127.0.0.1:" + std::to_string(pacServer.Port()) + "/x.pac;"},
        {"desktop, host written as a URL",
         ProxySettingsFromDesktop("mode=manual\nhttp.host=http://dave:pw-dave@127.0.0.1\n"
                                  "http.port=" +
                                  std::to_string(proxyServer.Port()) + "\n"),
         "http=http://127.0.0.1:" + std::to_string(proxyServer.Port()) + ";"},
    };
    DirectProxyFactory direct;
    CurlRequestFactory factory(direct);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.settings);
        std::stringstream body;
        StringstreamWriter writer(body);
        const Status status = factory
                                  .Create(Params(origin.Url("/data"), writer),
                                          std::make_shared<ProxyImpl>(20000, c.settings))
                                  ->GetResponse();
        EXPECT_EQ(status.state, State::Succeeded) << status.errorDetails;
        EXPECT_EQ(status.proxyConfig, c.config);
        EXPECT_EQ(status.proxyUrl, "http://127.0.0.1:" + std::to_string(proxyServer.Port()));
        for (const std::string& text :
             {status.proxyConfig, status.proxyUrl, status.errorSummary, status.errorDetails}) {
            EXPECT_EQ(text.find("pw-"), std::string::npos) << text;
        }
    }
}

TEST(PacHostileTest, ScriptFetchIsCheckedAndBounded) {
    if (!Nginx::Installed()) GTEST_SKIP() << "nginx is not installed";
    const Certificates certificates;
    ASSERT_TRUE(certificates.Made()) << certificates.Log();
    // The same script over plain http, the target of the downgrade.
    TestNode plain;
    plain.AddFile("/proxy.pac", Script("return 'PROXY plain.proxy:1';"));
    TempDir root;
    root.Write("proxy.pac", Script("return 'PROXY tls.proxy:1';"));
    const Nginx https(root.Path(),
                      "location = /down.pac { return 302 " + plain.Url("/proxy.pac") +
                          "; }\n"
                          "location = /up.pac { return 302 /proxy.pac; }\n",
                      certificates.Server("good"));
    ASSERT_TRUE(https.Running()) << https.ErrorLog();
    TestNode silent;
    silent.AddFile("/silent.pac", Script("return 'PROXY silent.proxy:1';"));
    FaultPlan never;
    never.headerDelay = std::chrono::hours(1);
    silent.SetFaultPlan(never);

    struct Case {
        std::string name;
        std::string pacUrl;
        std::string caFile;
        std::int64_t timeLimitMs;
        std::string proxy;
    };
    const std::vector<Case> cases = {
        {"https, trusted through the CA bundle", https.Url("/proxy.pac"), certificates.CaFile(),
         20000, "http://tls.proxy:1"},
        {"https, redirected within https", https.Url("/up.pac"), certificates.CaFile(), 20000,
         "http://tls.proxy:1"},
        {"https without the bundle: its authority is unknown", https.Url("/proxy.pac"), "", 20000,
         ""},
        {"https redirected down to http", https.Url("/down.pac"), certificates.CaFile(), 20000, ""},
        {"a server that never answers, no time limit", silent.Url("/silent.pac"), "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::now();
        AutomaticProxy proxy(c.pacUrl, c.timeLimitMs, TlsOptions{c.caFile});
        EXPECT_EQ(proxy.GetProxyForUrl("http://fetch.example/"), c.proxy);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    }
    EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace qrn::http::posix
