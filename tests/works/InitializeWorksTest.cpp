/*
 * Checks the works that prepare a transfer: they fetch the package manifest, the node list and the
 * location over HTTP, and then decide by country whether the transfer may go on. The tests put
 * documents or faults on env.manifestNode, call Execute directly, and compare the status with the
 * node's own counts of requests and connections. A fetched manifest travels in the typed data of
 * the status, and the geofence test hands it to the transfer before the check runs. The number
 * given to a fetch's Create is its count of retries, so 0 means a single attempt.
 */
#include <functional>
#include <thread>

#include <boost/property_tree/ptree.hpp>

#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/works/InitializeWorks.h"

#include <gtest/gtest.h>

#include "TransferTestBase.h"
#include "detail/ManifestWorks.h"

namespace qrn {
namespace {

using namespace qrn::testing;

// Gives each test a package of two files in version 2.0 that no node serves yet; the test itself
// decides which form of the manifest is handed out.
class InitializeWorksTest : public TransferTestBase {
protected:
    InitializeWorksTest() {
        package = std::make_shared<TestPackage>("pa", "pk", "2.0");
        package->Add("run.bin", RandomBytes(100, 1), 64, true).Add("a.bin", RandomBytes(10, 2), 64);
    }

    // Builds a transfer that knows its identifiers and destination but has no manifests, so a work
    // that depends on one must be given it first or fail.
    std::shared_ptr<TestTransfer> MakeBareTransfer(const std::string& version) {
        TransferParams params;
        params.SetPartnerId("pa").SetPackageId("pk").SetVersionId(version);
        params.transferId = "T1";
        params.destPath = dest.Path();
        return std::make_shared<TestTransfer>(params, env.Behavior(), KeepDelivered);
    }

    // Gives None both for a status without data and for data of another type, so None alone does
    // not prove success; the tests check the result as well.
    static TransferError ErrorOf(const WorkStatus& status) {
        auto data = std::dynamic_pointer_cast<TransferStatusData>(status.data);
        return data ? data->ToTransferError() : TransferError::None;
    }

    std::shared_ptr<TestPackage> package;
};

TEST_F(InitializeWorksTest, ThePackageManifestComesFromTheVersionsAddress) {
    package->ServeManifestOn(env.manifestNode, package->ToXml());
    // The requested version chooses the address: a question mark leads to the current manifest, a
    // concrete version to the document of that name. Both rows must yield the same two files.
    struct Case {
        std::string version;
        std::string path;
    };
    for (const Case& c :
         {Case{"?", "/manifests/pk/current.xml"}, Case{"2.0", "/manifests/pk/2.0.xml"}}) {
        SCOPED_TRACE(c.version);
        env.manifestNode.ClearRequests();
        auto transfer = MakeBareTransfer(c.version);
        auto work = GetPackageManifestWork::Create(transfer, 0);
        const WorkStatus status = work->Execute();
        ASSERT_EQ(status.result, WorkResult::Success);
        auto data = std::dynamic_pointer_cast<PackageStatusData>(status.data);
        ASSERT_TRUE(data && data->Manifest());
        EXPECT_EQ(data->Manifest()->Files().size(), 2u);
        EXPECT_EQ(data->Manifest()->RunPath(), "run.bin");
        ASSERT_EQ(env.manifestNode.Requests().size(), 1u);
        EXPECT_EQ(env.manifestNode.Requests()[0].path, c.path);
        // The source created during Execute has to remain reachable after the work has ended.
        EXPECT_TRUE(work->GetHttpManifestSource());
        boost::property_tree::ptree tree;
        data->Describe(tree);
        EXPECT_EQ(tree.get<std::string>("packageId"), "pk");
    }
}

TEST_F(InitializeWorksTest, ManifestFailuresBecomeStatuses) {
    auto transfer = MakeBareTransfer("2.0");
    // A disabled package.
    package->ServeManifestOn(env.manifestNode, package->ToXml("", {}, false));
    // The document itself can be read here; the disabled state is what fails it. The result is
    // Error and not RetryableError, and the message names the reason.
    WorkStatus status = GetPackageManifestWork::Create(transfer, 0)->Execute();
    EXPECT_EQ(status.result, WorkResult::Error);
    EXPECT_EQ(ErrorOf(status), TransferError::PackageUnavailable);
    auto message = std::dynamic_pointer_cast<WorkErrorData>(status.data);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->ErrorMessage(),
              "GetPackageManifestWork::ExecuteTask acquired a disabled manifest");

    // A document that is not a manifest.
    package->ServeManifestOn(env.manifestNode, "<html/>");
    // For the caller an unreadable manifest ends like a disabled one, with the same error and no
    // invitation to retry.
    status = GetPackageManifestWork::Create(transfer, 0)->Execute();
    EXPECT_EQ(status.result, WorkResult::Error);
    EXPECT_EQ(ErrorOf(status), TransferError::PackageUnavailable);

    // No node list for the partner.
    status = GetNodeListWork::Create(transfer, 4)->Execute();
    EXPECT_EQ(status.result, WorkResult::Error);
    EXPECT_EQ(ErrorOf(status), TransferError::PackageUnavailable);
    ASSERT_TRUE(status.data);
    // Searching backwards from position 0 can match only at the front, so this compares the start
    // of the summary and leaves the rest open.
    EXPECT_EQ(status.data->ErrorSummary().rfind("error|manifest|1|7|", 0), 0u)
        << status.data->ErrorSummary();

    // The node list, once served.
    env.manifestNode.AddFile("/nodes/pa.xml", NodeListXml({nodes[0].get(), nodes[1].get()}));
    // The same transfer asks again at the same address, which shows that the earlier failure left
    // nothing behind to block it.
    status = GetNodeListWork::Create(transfer, 0)->Execute();
    ASSERT_EQ(status.result, WorkResult::Success);
    auto list = std::dynamic_pointer_cast<NodeListStatusData>(status.data);
    ASSERT_TRUE(list && list->Manifest());
    EXPECT_EQ(list->Manifest()->Nodes().size(), 2u);
}

// A weight that is not a number counts as 1, and the fetch's completion line says which.
TEST_F(InitializeWorksTest, AnUnreadableWeightIsNamedInTheNodeListLine) {
    auto transfer = MakeBareTransfer("2.0");
    // Node a has a word as its weight and node b a number between blanks. The blanks are
    // tolerated, so b keeps its 3 and only a falls back to 1.
    env.manifestNode.AddFile(
        "/nodes/pa.xml",
        "<ArrayOfNodeInfo><NodeInfo><NodeId>a</NodeId><Host>127.0.0.1:1</Host>"
        "<Weight>heavy</Weight></NodeInfo><NodeInfo><NodeId>b</NodeId><Host>127.0.0.1:2</Host>"
        "<Weight> 3 </Weight></NodeInfo></ArrayOfNodeInfo>");
    auto work = GetNodeListWork::Create(transfer, 0);
    const WorkStatus status = work->Execute();
    ASSERT_EQ(status.result, WorkResult::Success);
    boost::property_tree::ptree line;
    // The completion line is built from the work and its status together, which is why the list of
    // unreadable weights sits below the status data.
    work->Describe(status, line);
    const auto& unreadable = line.get_child("workStatus.data.unreadableWeights");
    ASSERT_EQ(unreadable.size(), 1u);
    EXPECT_EQ(unreadable.front().second.get<std::string>("host"), "127.0.0.1:1");
    EXPECT_EQ(unreadable.front().second.get<std::string>("weight"), "heavy");
    auto list = std::dynamic_pointer_cast<NodeListStatusData>(status.data);
    ASSERT_TRUE(list && list->Manifest());
    EXPECT_EQ(list->Manifest()->Nodes()[0]->Weight(), 1u);
    EXPECT_EQ(list->Manifest()->Nodes()[1]->Weight(), 3u);
}

TEST_F(InitializeWorksTest, RefusedConnectionsAreRetriedThenRetryable) {
    FaultPlan refuse;
    refuse.refuseConnections = true;
    env.manifestNode.SetFaultPlan(refuse);
    auto transfer = MakeBareTransfer("2.0");
    const WorkStatus status = GetPackageManifestWork::Create(transfer, 4)->Execute();
    EXPECT_EQ(status.result, WorkResult::RetryableError);
    EXPECT_EQ(ErrorOf(status), TransferError::ConnectionFailed);
    auto data = std::dynamic_pointer_cast<HttpManifestStatusData>(status.data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->ErrorSummary().rfind("error|manifest|2|", 0), 0u) << data->ErrorSummary();
    // The first attempt and four retries make five connections, which the node counts although it
    // refuses them.
    EXPECT_EQ(env.manifestNode.Connections(), 5);

    // The geolocation gives up after its single retry and goes on without a country.
    const int before = env.manifestNode.Connections();
    const WorkStatus geo = GetGeolocationWork::Create(transfer, 1)->Execute();
    ASSERT_EQ(geo.result, WorkResult::Success);
    auto location = std::dynamic_pointer_cast<GeolocationStatusData>(geo.data);
    ASSERT_TRUE(location && location->Manifest());
    // Under the same fault that fails the manifest fetch, the location work succeeds with an empty
    // country code, so later steps get a manifest and must cope with a country that is not known.
    EXPECT_EQ(location->Manifest()->CodeAlpha2(), "");
    // The node's counter runs on from the fetch before, so the difference gives this work's share:
    // one attempt and one retry.
    EXPECT_EQ(env.manifestNode.Connections() - before, 2);
}

TEST_F(InitializeWorksTest, TheGeofenceFollowsThePolicy) {
    struct Case {
        const char* name;
        std::string geolocation;
        std::string policy;
        std::vector<std::string> countries;
        bool allowed;
        std::string message;
    };
    const std::string sweden = R"({"ip":"203.0.113.9","country_code":"SE"})";
    // An unreadable location leaves an empty country code, which stands on neither list. The
    // blacklist therefore lets it pass, while the whitelist refuses it with nothing after the bar
    // in the message.
    const std::vector<Case> cases = {
        {"no policy", sweden, "", {}, true, ""},
        {"whitelisted", sweden, "Whitelist", {"SE", "NO"}, true, ""},
        {"not whitelisted", sweden, "Whitelist", {"DE"}, false, "Geofence|SE"},
        {"blacklisted", sweden, "Blacklist", {"SE"}, false, "Geofence|SE"},
        {"unreadable location, blacklist", "{not json", "Blacklist", {"SE"}, true, ""},
        {"unreadable location, whitelist", "{not json", "Whitelist", {"SE"}, false, "Geofence|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.manifestNode.AddFile("/geo", c.geolocation);
        package->ServeManifestOn(env.manifestNode, package->ToXml(c.policy, c.countries));
        auto transfer = MakeBareTransfer("2.0");
        const WorkStatus fetched = GetPackageManifestWork::Create(transfer, 0)->Execute();
        ASSERT_EQ(fetched.result, WorkResult::Success);
        // The geofence check reads both manifests from the transfer, so the two fetches and the
        // two setters have to come before it.
        transfer->SetPackage(
            std::dynamic_pointer_cast<PackageStatusData>(fetched.data)->Manifest());
        const WorkStatus located = GetGeolocationWork::Create(transfer, 0)->Execute();
        ASSERT_EQ(located.result, WorkResult::Success);
        transfer->SetGeolocation(std::const_pointer_cast<GeolocationManifest>(
            std::dynamic_pointer_cast<GeolocationStatusData>(located.data)->Manifest()));

        const WorkStatus status = GeofenceWork::Create(transfer)->Execute();
        EXPECT_EQ(status.result, c.allowed ? WorkResult::Success : WorkResult::Error);
        if (!c.allowed) {
            EXPECT_EQ(ErrorOf(status), TransferError::Geofenced);
            auto data = std::dynamic_pointer_cast<TransferErrorData>(status.data);
            ASSERT_TRUE(data);
            EXPECT_EQ(data->ErrorMessage(), c.message);
            // The summary puts the error's number before the message, so a refused SE gives
            // error|10|Geofence|SE.
            EXPECT_EQ(data->ErrorSummary(), "error|10|" + c.message);
        }
    }
    // Without the manifests the check cannot run.
    auto bare = MakeBareTransfer("2.0");
    const WorkStatus status = GeofenceWork::Create(bare)->Execute();
    EXPECT_EQ(status.result, WorkResult::Error);
    EXPECT_EQ(ErrorOf(status), TransferError::Internal);
}

TEST_F(InitializeWorksTest, AFetchIsInterruptedDuringItsRequest) {
    FaultPlan stuck;
    // A delay of a minute keeps the work waiting for headers, so an interrupt that took effect
    // only between requests would hold up the join below.
    stuck.headerDelay = std::chrono::seconds(60);
    env.manifestNode.SetFaultPlan(stuck);
    auto transfer = MakeBareTransfer("2.0");
    auto work = GetNodeListWork::Create(transfer, 4);
    // Starting as Error, the status can become Interrupted only through the work. The runner
    // writes it and the test reads it after the join, so no lock is needed.
    WorkStatus status(WorkResult::Error);
    std::thread runner([&] { status = work->Execute(); });
    while (env.manifestNode.Connections() == 0) std::this_thread::yield();
    // The node has counted a connection by now, so the interrupt meets a work that has begun its
    // fetch.
    work->Interrupt();
    runner.join();
    EXPECT_EQ(status.result, WorkResult::Interrupted);
    // One connection although four retries were allowed: the interrupt ends the remaining attempts
    // too.
    EXPECT_EQ(env.manifestNode.Connections(), 1);
    env.manifestNode.Stop();
}

// A transfer that runs a hook each time a work asks for its session: between the work's own
// interrupt check and the creation of its manifest source.
class HookedSessionTransfer : public TestTransfer {
public:
    using TestTransfer::TestTransfer;
    // The hook runs on the thread that asks, and the real session is returned afterwards. The work
    // thus carries on as usual and has to notice by itself what the hook did.
    std::shared_ptr<http::Session> Session() const override {
        if (onSession) onSession();
        return TestTransfer::Session();
    }
    // While this is empty the transfer behaves like its base.
    std::function<void()> onSession;
};

TEST_F(InitializeWorksTest, AnInterruptBeforeTheSourceExistsIsNotLost) {
    package->ServeManifestOn(env.manifestNode, package->ToXml());
    env.manifestNode.AddFile("/nodes/pa.xml", "<ArrayOfNodeInfo/>");
    TransferParams params;
    params.SetPartnerId("pa").SetPackageId("pk").SetVersionId("2.0");
    params.transferId = "T1";
    auto transfer = std::make_shared<HookedSessionTransfer>(params, env.Behavior(), KeepDelivered);
    std::vector<std::shared_ptr<HttpManifestWork>> works = {
        GetPackageManifestWork::Create(transfer, 4), GetNodeListWork::Create(transfer, 4),
        GetGeolocationWork::Create(transfer, 1)};
    for (const auto& work : works) {
        boost::property_tree::ptree tree;
        work->Describe(tree);
        SCOPED_TRACE(tree.get<std::string>("name"));
        // The interrupt comes from inside the work's own Execute on the same thread, so Interrupt
        // must not wait for anything that Execute holds at that point. The hook refers to the work
        // of this round and is replaced in the next.
        transfer->onSession = [&] { work->Interrupt(); };
        env.manifestNode.ClearRequests();
        EXPECT_EQ(work->Execute().result, WorkResult::Interrupted);
        // The empty log shows that the interrupt took effect before a request went out, and not
        // after an answer had come back.
        EXPECT_TRUE(env.manifestNode.Requests().empty());
    }
}

}  // namespace
}  // namespace qrn
