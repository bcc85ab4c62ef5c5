// Proxy auto-configuration under load: scripts fetched once, the helper started once per origin,
// concurrent lookups sharing one fetch, and where the helper is found. Each test's script has a
// path of its own: the process's cache outlives a test, and a later server may get a port again.
#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/http/StringstreamWriter.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "posix/AutomaticProxy.h"
#include "posix/PacCache.h"
#include "posix/PacHelper.h"
#include "posix/PacHelperPath.h"
#include "posix/ProxyImpl.h"

namespace qrn::http::posix {
namespace {

using qrn::testing::FaultPlan;
using qrn::testing::TestNode;
using std::chrono::minutes;
using std::chrono::seconds;

std::string Script(const std::string& result) {
    return "function FindProxyForURL(url, host) { return '" + result + "'; }";
}

// Runs `body(i)` on `count` threads that start together.
template <typename Body>
void OnThreads(int count, Body body) {
    std::atomic<int> waiting{count};
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            body(i);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

TEST(PacLookupTest, ScriptIsFetchedOnceAndEvaluatedOncePerOrigin) {
    TestNode pacServer;
    // The answer names the host, so that a mix-up of origins would show.
    pacServer.AddFile("/by-host.pac",
                      "function FindProxyForURL(url, host) { return 'PROXY ' + host + ':1'; }");
    const std::uint64_t startsBefore = PacHelperStarts();
    const std::vector<std::string> origins = {"http://one.example", "http://two.example:8080",
                                              "https://one.example"};
    for (int i = 0; i < 30; ++i) {
        for (const std::string& origin : origins) {
            // A new object per lookup, as every session's proxy makes them.
            AutomaticProxy proxy(pacServer.Url("/by-host.pac"), 20000);
            const std::string host = origin.substr(origin.find("//") + 2, 11);
            EXPECT_EQ(proxy.GetProxyForUrl(origin + "/file" + std::to_string(i)),
                      "http://" + host + ":1");
        }
    }
    // Sixteen threads at once on an origin not seen before: one of them evaluates.
    OnThreads(16, [&](int i) {
        AutomaticProxy proxy(pacServer.Url("/by-host.pac"), 20000);
        EXPECT_EQ(proxy.GetProxyForUrl("http://six.example/chunk" + std::to_string(i)),
                  "http://six.example:1");
    });
    EXPECT_EQ(pacServer.Requests().size(), 1u);
    EXPECT_EQ(PacHelperStarts() - startsBefore, origins.size() + 1);
}

TEST(PacLookupTest, RequestsOfManyThreadsShareOneFetchAndOneEvaluation) {
    TestNode origin;
    origin.AddFile("/chunk", testing::Pattern(2000));
    TestNode proxy;
    proxy.EnableForwarding();
    TestNode pacServer;
    pacServer.AddFile("/threads.pac", Script("PROXY 127.0.0.1:" + std::to_string(proxy.Port())));
    ProxySettings settings;
    settings.autoConfig = true;
    settings.autoConfigUrl = pacServer.Url("/threads.pac");
    const std::uint64_t startsBefore = PacHelperStarts();

    DirectProxyFactory unused;
    CurlRequestFactory factory(unused);
    const auto session = RoundRobinSessionFactory().Create();
    session->SetProxy(std::make_shared<ProxyImpl>(20000, settings));
    constexpr int kThreads = 8;
    constexpr int kRequestsEach = 4;
    std::atomic<int> succeeded{0};
    OnThreads(kThreads, [&](int) {
        for (int i = 0; i < kRequestsEach; ++i) {
            std::stringstream body;
            StringstreamWriter writer(body);
            const Status status =
                factory.Create(Params(origin.Url("/chunk"), writer), session)->GetResponse();
            if (status.state == State::Succeeded && body.str() == testing::Pattern(2000)) {
                ++succeeded;
            }
        }
    });
    EXPECT_EQ(succeeded.load(), kThreads * kRequestsEach);
    EXPECT_EQ(proxy.Requests().size(), static_cast<std::size_t>(kThreads * kRequestsEach));
    EXPECT_EQ(pacServer.Requests().size(), 1u);
    EXPECT_EQ(PacHelperStarts() - startsBefore, 1u);
}

TEST(PacLookupTest, AServerThatNeverAnswersIsAskedOnceForManyLookups) {
    TestNode pacServer;
    pacServer.AddFile("/silent.pac", Script("PROXY 127.0.0.1:1"));
    FaultPlan silent;
    silent.headerDelay = std::chrono::hours(1);
    pacServer.SetFaultPlan(silent);
    const std::uint64_t startsBefore = PacHelperStarts();
    constexpr int kThreads = 16;
    std::atomic<int> direct{0};
    // Had each lookup fetched for itself, the server would see sixteen connections, and
    // lookups one after the other would each wait out the limit.
    OnThreads(kThreads, [&](int i) {
        AutomaticProxy proxy(pacServer.Url("/silent.pac"), 500);
        if (proxy.GetProxyForUrl("http://origin" + std::to_string(i % 4) + ".example/").empty()) {
            ++direct;
        }
    });
    EXPECT_EQ(direct.load(), kThreads);
    EXPECT_EQ(pacServer.Connections(), 1);
    // Until the retry delay has passed, later lookups go direct without asking again.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(AutomaticProxy(pacServer.Url("/silent.pac"), 500)
                      .GetProxyForUrl("http://later.example/" + std::to_string(i)),
                  "");
    }
    EXPECT_EQ(pacServer.Connections(), 1);
    EXPECT_EQ(PacHelperStarts(), startsBefore);
}

// A clock the test moves by hand, for the lifetimes.
class PacCacheTest : public ::testing::Test {
protected:
    PacCacheTest() : cache_([this] { return now_; }) {}

    std::optional<std::string> Lookup(const std::string& origin) {
        return cache_.Lookup(
            "http://pac.example/proxy.pac", origin,
            [this](const Deadline&) {
                ++fetches_;
                return script_;
            },
            [this, origin](const std::string& script,
                           const Deadline&) -> std::optional<std::string> {
                ++evaluations_;
                if (failEvaluation_) return std::nullopt;
                return script + " for " + origin;
            },
            std::nullopt);
    }

    std::chrono::steady_clock::time_point now_{};
    PacCache cache_;
    std::optional<std::string> script_ = "v1";
    bool failEvaluation_ = false;
    int fetches_ = 0;
    int evaluations_ = 0;
};

TEST_F(PacCacheTest, ScriptsAndAnswersLastTheirLifetime) {
    EXPECT_EQ(Lookup("a"), "v1 for a");
    now_ += minutes(3);
    EXPECT_EQ(Lookup("a"), "v1 for a");
    EXPECT_EQ(Lookup("b"), "v1 for b");
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(evaluations_, 2);

    // The script and a's answer have expired; b's has not, but came from the old script.
    script_ = "v2";
    now_ += kPacScriptLifetime - minutes(3) + seconds(1);
    EXPECT_EQ(Lookup("a"), "v2 for a");
    EXPECT_EQ(Lookup("b"), "v2 for b");
    EXPECT_EQ(fetches_, 2);
    EXPECT_EQ(evaluations_, 4);
    EXPECT_GE(kPacResultLifetime, kPacScriptLifetime - minutes(3));
}

TEST_F(PacCacheTest, FailuresAreRetriedAfterTheDelayOnly) {
    script_.reset();
    EXPECT_EQ(Lookup("a"), std::nullopt);
    now_ += kPacFailureRetryDelay - seconds(1);
    for (const char* origin : {"a", "b", "c"}) EXPECT_EQ(Lookup(origin), std::nullopt);
    EXPECT_EQ(fetches_, 1);
    EXPECT_EQ(evaluations_, 0);

    script_ = "v1";
    now_ += seconds(2);
    EXPECT_EQ(Lookup("a"), "v1 for a");
    EXPECT_EQ(fetches_, 2);

    // A failed evaluation is kept as long, and only for its origin.
    failEvaluation_ = true;
    EXPECT_EQ(Lookup("d"), std::nullopt);
    failEvaluation_ = false;
    now_ += kPacFailureRetryDelay - seconds(1);
    EXPECT_EQ(Lookup("d"), std::nullopt);
    EXPECT_EQ(Lookup("a"), "v1 for a");
    now_ += seconds(2);
    EXPECT_EQ(Lookup("d"), "v1 for d");
    EXPECT_EQ(evaluations_, 3);
    EXPECT_LT(kPacFailureRetryDelay, kPacScriptLifetime);
}

TEST_F(PacCacheTest, ManyOriginsStayBounded) {
    for (std::size_t i = 0; i < kPacMaxOrigins + 10; ++i) {
        EXPECT_EQ(Lookup("o" + std::to_string(i)), "v1 for o" + std::to_string(i));
    }
    // The first ones were dropped and are worked out again.
    const int before = evaluations_;
    EXPECT_EQ(Lookup("o0"), "v1 for o0");
    EXPECT_EQ(evaluations_, before + 1);
}

TEST(PacHelperPathTest, CandidatesInOrder) {
    EXPECT_EQ(
        PacHelperCandidates("/Apps/X.app/Contents/MacOS/x", "/Apps/X.app/Contents/MacOS/x",
                            "/usr/libexec/qrn/qrn-pac-eval", "/src/build/qrn-pac-eval"),
        (std::vector<std::string>{"/Apps/X.app/Contents/MacOS/qrn-pac-eval",
                                  "/Apps/X.app/Contents/MacOS/../Helpers/qrn-pac-eval",
                                  "/Apps/X.app/Contents/MacOS/../libexec/qrn/qrn-pac-eval",
                                  "/usr/libexec/qrn/qrn-pac-eval", "/src/build/qrn-pac-eval"}));
    // A shared library looks beside itself too; an empty place is skipped.
    EXPECT_EQ(PacHelperCandidates("/opt/bin/tool", "/opt/lib/libqrn.so", "", ""),
              (std::vector<std::string>{"/opt/bin/qrn-pac-eval", "/opt/bin/../Helpers/qrn-pac-eval",
                                        "/opt/bin/../libexec/qrn/qrn-pac-eval",
                                        "/opt/lib/../libexec/qrn/qrn-pac-eval"}));
}

TEST(PacHelperPathTest, TheBuildTreeIsTheLastPlaceAndCanBeLeftOut) {
    const PacHelperSearch search = FindPacHelper();
    ASSERT_TRUE(search.found);
    ASSERT_GE(search.candidates.size(), 5u);
    ::setenv(kNoBuildTreeVariable, "1", 1);
    const PacHelperSearch installed = FindPacHelper();
    ::unsetenv(kNoBuildTreeVariable);
    EXPECT_EQ(installed.candidates.size(), search.candidates.size() - 1);
    if (*search.found == search.candidates.back()) {
        EXPECT_FALSE(installed.found) << *installed.found;
    }
}

}  // namespace
}  // namespace qrn::http::posix
