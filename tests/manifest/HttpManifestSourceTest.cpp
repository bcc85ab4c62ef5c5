/*
 * Runs the HTTP manifest factories against a local test node, from locator to URL, request and
 * parsed manifest or exception. A test first gives the node files or a fault plan, then asks a
 * factory or a source for a manifest. Failures are told apart by exception type: locator, parse,
 * stream or abort. The abort tests fetch on a second thread and use the node's request log or a
 * gated proxy to fix the moment of the abort. The last test checks URLs and locators without a
 * node.
 */
#include <chrono>
#include <future>
#include <thread>

#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

// The id "pk" and version "2.0" matter to the tests that serve this under other paths. Its one
// file has 4 bytes in chunks of 4, hence a single checksum of 8 digits.
const char* kPackage =
    "<?xml version=\"1.0\"?>\n"
    "<package id=\"pk\"><!-- served by the test node -->\n"
    "  <name>Package</name><partnerId>pa</partnerId><versionId>2.0</versionId>\n"
    "  <files><file path=\"a.bin\" chunksize=\"4\" size=\"4\" checksums=\"0000abcd\"/></files>\n"
    "</package>\n";

class HttpManifestTest : public ::testing::Test {
protected:
    std::string Host() const { return "127.0.0.1:" + std::to_string(node.Port()); }

    // Members are constructed in the order of declaration, and requests takes proxies in its
    // initializer, so proxies has to stay above it.
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    testing::TestNode node;
};

TEST_F(HttpManifestTest, FactoriesFetchAndReadEachKind) {
    node.AddFile("/manifests/pk/current.xml", kPackage);
    node.AddFile("/manifests/pk/2.0.xml", kPackage);
    node.AddFile("/nodes/pa.xml",
                 "<ArrayOfNodeInfo><NodeInfo><NodeId>n</NodeId><Host>h</Host></NodeInfo>"
                 "</ArrayOfNodeInfo>");
    node.AddFile("/geo-location", R"({"ip":"203.0.113.1","country_code":"SE"})");

    XmlHttpPackageManifestFactory packages(Host(), requests, 5, 10);
    // A locator without a version asks for current.xml; "pk/2.0" below asks for 2.0.xml in the
    // same folder.
    const auto current = packages.GetManifest("pk");
    EXPECT_EQ(current->Id(), "pk");
    EXPECT_EQ(current->Files().size(), 1u);
    const auto versioned =
        packages.GetManifest("pk/2.0", http::RoundRobinSessionFactory().Create());
    EXPECT_EQ(versioned->VersionId(), "2.0");

    XmlHttpNodeListManifestFactory nodes(Host(), requests, 5, 10);
    EXPECT_EQ(nodes.GetManifest("pa")->Nodes().at(0)->Host(), "h");

    JsonHttpGeolocationManifestFactory geo(node.Url("/geo-location"), requests, 5, 10);
    EXPECT_EQ(geo.GetManifest()->CodeAlpha2(), "SE");

    // The node's log must hold these four paths in this order and nothing else, so each
    // GetManifest call costs exactly one request.
    std::vector<std::string> paths;
    for (const auto& request : node.Requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/manifests/pk/current.xml", "/manifests/pk/2.0.xml",
                                               "/nodes/pa.xml", "/geo-location"}));
}

TEST_F(HttpManifestTest, PackageMustMatchItsLocator) {
    // The document served for "q" says its id is "pk". It is well-formed and would otherwise be
    // readable, so the refusal can only come from comparing the id with the locator.
    node.AddFile("/manifests/q/current.xml", kPackage);
    node.AddFile("/manifests/pk/9.9.xml", kPackage);
    XmlHttpPackageManifestFactory packages(Host(), requests, 5, 10);
    EXPECT_THROW(packages.GetManifest("q"), ManifestLocatorException);
    // The version part is not compared.
    EXPECT_EQ(packages.GetManifest("pk/9.9")->VersionId(), "2.0");
}

// A document that cannot be read, or is longer than its limit, is refused with a text that
// names it; reading stops at the limit.
TEST_F(HttpManifestTest, RefusalsNameTheDocument) {
    node.AddFile("/manifests/bad/current.xml", "<package><id>x</package>");
    // 2000 spaces are not XML either, so the message about the size shows that the limit of 1000
    // bytes is what stops the read, before any complaint about the syntax.
    node.AddFile("/manifests/big/current.xml", std::string(2000, ' '));
    XmlHttpPackageManifestFactory packages(Host(), requests, 5, 10, 1000);
    const std::string base = "http://" + Host() + "/manifests/";
    for (const auto& [locator, message] : std::vector<std::pair<std::string, std::string>>{
             {"bad",
              "the package manifest from " + base + "bad/current.xml is not well-formed XML"},
             {"big",
              "the package manifest from " + base + "big/current.xml is larger than 1000 bytes"}}) {
        SCOPED_TRACE(locator);
        try {
            packages.GetManifest(locator);
            // ADD_FAILURE lets the loop go on to the next locator, where FAIL would leave the
            // test.
            ADD_FAILURE() << "accepted";
        } catch (const ManifestParseException& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(HttpManifestTest, FailuresByKind) {
    node.AddFile("/bad.xml", "<package><id>x</package>");
    node.AddFile("/bad.json", "{\"ip\":");
    XmlHttpPackageManifestFactory packages(Host(), requests, 5, 10);

    // Not found: the locator leads nowhere; the status travels with the exception.
    try {
        packages.GetManifest("missing");
        FAIL() << "no exception";
    } catch (const HttpManifestLocatorException& e) {
        EXPECT_EQ(e.Status().state, http::State::HttpClientError);
        EXPECT_EQ(e.Status().httpResponseCode, 404);
    }

    // These sources are built straight from a URL, without a factory, so the text that cannot be
    // parsed reaches ReadManifest of each format directly.
    XmlHttpManifestSource badXml(node.Url("/bad.xml"), requests, nullptr, 5, 10);
    StandardPackageManifest manifest;
    EXPECT_THROW(badXml.ReadManifest("", manifest), ManifestParseException);
    JsonHttpManifestSource badJson(node.Url("/bad.json"), requests, nullptr, 5, 10);
    StandardGeolocationManifest geo;
    EXPECT_THROW(badJson.ReadManifest("", geo), ManifestParseException);

    // No file was added for "pk", which alone would give a 404 and a locator exception. Getting
    // 503 as a stream exception shows that the plan answers first and that the two kinds of
    // failure stay distinct.
    testing::FaultPlan unavailable;
    unavailable.status = 503;
    node.SetFaultPlan(unavailable);
    try {
        packages.GetManifest("pk");
        FAIL() << "no exception";
    } catch (const HttpManifestStreamException& e) {
        EXPECT_EQ(e.Status().state, http::State::HttpServerError);
        EXPECT_EQ(e.Status().httpResponseCode, 503);
    }

    testing::FaultPlan refusing;
    refusing.refuseConnections = true;
    node.SetFaultPlan(refusing);
    EXPECT_THROW(packages.GetManifest("pk"), HttpManifestStreamException);
}

TEST_F(HttpManifestTest, RefusedConnectionIsAStreamFailure) {
    // The inner scope destroys the node before its port is used, which leaves a port number where
    // no node of this test listens any more.
    std::uint16_t port = 0;
    {
        testing::TestNode closed;
        port = closed.Port();
    }
    XmlHttpNodeListManifestFactory nodes("127.0.0.1:" + std::to_string(port), requests, 5, 10);
    try {
        nodes.GetManifest("pa");
        FAIL() << "no exception";
    } catch (const HttpManifestStreamException& e) {
        // Handlers are tried from top to bottom, so the specific type must stand before
        // ManifestException; otherwise the general handler would take it and report the wrong
        // kind.
        EXPECT_EQ(e.Status().state, http::State::ConnectionFailed);
    } catch (const ManifestException&) {
        FAIL() << "wrong kind";
    }
}

TEST_F(HttpManifestTest, AbortDuringTheFetch) {
    node.AddFile("/nodes/pa.xml", "<ArrayOfNodeInfo/>");
    testing::FaultPlan slow;
    // The node holds back its headers for a minute, so the fetch is still waiting when the abort
    // comes and cannot finish by itself first.
    slow.headerDelay = std::chrono::seconds(60);
    node.SetFaultPlan(slow);

    XmlHttpNodeListManifestFactory nodes(Host(), requests, 5, 120);
    const auto source = nodes.GetManifestSource("pa", nullptr);
    // std::launch::async is needed: a deferred task would start only at get(), and the loop below
    // would wait forever for a request. The future also carries the exception from the fetching
    // thread to get().
    auto fetch = std::async(std::launch::async, [&] {
        std::stringstream body;
        source->ReadManifestStream("pa", body);
    });
    while (node.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The node has logged the request by now, so this abort meets a fetch that is under way.
    source->Abort();
    EXPECT_THROW(fetch.get(), ManifestAbortedException);
}

// Direct connections, handed out only once the test opens the gate; tells when one is asked for.
class GatedProxyFactory : public http::ProxyFactory {
public:
    std::shared_ptr<http::Proxy> GetProxy() override {
        // A promise can be set only once and a second set_value throws, so one factory object
        // serves a single GetProxy call. The signal must precede the wait, or the test would never
        // learn that it may open the gate.
        asked.set_value();
        opened.wait();
        return std::make_shared<http::DirectProxy>();
    }
    std::promise<void> asked;
    // Must be given a valid future before GetProxy runs; waiting on an empty one is undefined.
    std::shared_future<void> opened;
};

TEST_F(HttpManifestTest, AnAbortBeforeTheRequestExistsIsKept) {
    node.AddFile("/nodes/pa.xml", "<ArrayOfNodeInfo/>");
    XmlHttpNodeListManifestFactory nodes(Host(), requests, 5, 10);
    // Before the fetch begins.
    const auto early = nodes.GetManifestSource("pa", nullptr);
    // The abort comes before any read, so the source has to remember it and refuse the read that
    // follows.
    early->Abort();
    std::stringstream body;
    EXPECT_THROW(early->ReadManifestStream("pa", body), ManifestAbortedException);

    // While the session looks for its proxy, before there is a request to abort.
    GatedProxyFactory gated;
    std::promise<void> gate;
    gated.opened = gate.get_future().share();
    http::CurlRequestFactory discovering(gated);
    XmlHttpNodeListManifestFactory slowNodes(Host(), discovering, 5, 10);
    const auto source =
        slowNodes.GetManifestSource("pa", http::RoundRobinSessionFactory().Create());
    auto fetch = std::async(std::launch::async, [&] {
        std::stringstream out;
        source->ReadManifestStream("pa", out);
    });
    // Returns once the fetching thread is inside GetProxy, where it stays until the gate opens.
    gated.asked.get_future().wait();
    // The order matters: the abort has to be recorded while the fetch is still held. With the gate
    // opened first, the fetch might complete before the abort arrives.
    source->Abort();
    gate.set_value();
    EXPECT_THROW(fetch.get(), ManifestAbortedException);
    // Covers both halves of the test, since both factories point at the same node: neither aborted
    // fetch may have sent anything.
    EXPECT_TRUE(node.Requests().empty());
}

TEST(ManifestUrls, LocatorsAndPaths) {
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests(proxies);
    XmlHttpPackageManifestFactory packages("cdn.example:8080", requests, 10, 30);
    EXPECT_EQ(packages.GetManifestUrl("P"), "http://cdn.example:8080/manifests/P/current.xml");
    EXPECT_EQ(packages.GetManifestUrl("P/V"), "http://cdn.example:8080/manifests/P/V.xml");
    // A trailing slash means an empty version, not the current one, so the name becomes ".xml"
    // rather than "current.xml".
    EXPECT_EQ(packages.GetManifestUrl("P/"), "http://cdn.example:8080/manifests/P/.xml");
    // Characters the URI rules reserve are encoded, so a locator cannot add a query.
    EXPECT_EQ(packages.GetManifestUrl("a b?x#y"),
              "http://cdn.example:8080/manifests/a%20b%3Fx%23y/current.xml");
    XmlHttpNodeListManifestFactory nodes("cdn.example", requests, 10, 30);
    EXPECT_EQ(nodes.GetManifestUrl("pa"), "http://cdn.example/nodes/pa.xml");
    XmlHttpPackageManifestFactory securePackages("cdn.example:8443", requests, 10, 30,
                                                 XmlHttpPackageManifestFactory::kDefaultMaxSize,
                                                 StandardPackageManifest::kDefaultMaxFiles,
                                                 "https");
    EXPECT_EQ(securePackages.GetManifestUrl("P"),
              "https://cdn.example:8443/manifests/P/current.xml");
    XmlHttpNodeListManifestFactory secureNodes("cdn.example", requests, 10, 30,
                                               XmlHttpNodeListManifestFactory::kDefaultMaxSize,
                                               "https");
    EXPECT_EQ(secureNodes.GetManifestUrl("pa"), "https://cdn.example/nodes/pa.xml");

    // Construction accepts the impossible port, which is above 65535; the error appears when a URL
    // or a source is asked for.
    XmlHttpPackageManifestFactory badPort("cdn.example:99999999", requests, 10, 30);
    EXPECT_THROW(badPort.GetManifestUrl("P"), ManifestLocatorException);
    EXPECT_THROW(badPort.GetManifestSource("P"), ManifestLocatorException);

    EXPECT_EQ(HttpPackageManifestFactory::GetLocator("p", "v"), "p/v");
    EXPECT_EQ(HttpPackageManifestFactory::GetLocator("p", ""), "p");
    std::string package, version;
    // The split is at the first slash only, so the rest, "v/w", stays whole as the version.
    HttpPackageManifestFactory::SplitLocator("p/v/w", package, version);
    EXPECT_EQ(package, "p");
    EXPECT_EQ(version, "v/w");
    // Reuses the variables on purpose: version still holds "v/w" here, so the empty result shows
    // that SplitLocator clears it.
    HttpPackageManifestFactory::SplitLocator("p", package, version);
    EXPECT_EQ(package, "p");
    EXPECT_EQ(version, "");
}

}  // namespace
}  // namespace qrn
