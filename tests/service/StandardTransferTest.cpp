// The state machine against a scripted workflow: the works' reports are delivered by hand
// through the work interface, so that inconsistent reports and races can be staged exactly.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/events/TrackEventWork.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/http/ProxyFactory.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/SessionFactory.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"
#include "qrn/service/StandardTransfer.h"
#include "qrn/testing/ServiceFixture.h"
#include "qrn/testing/TestFilesystem.h"
#include "qrn/work/AsioWorkManager.h"
#include "qrn/work/Workflow.h"
#include "qrn/works/InitializeWorks.h"
#include "qrn/works/TransferRootWorks.h"

#include <gtest/gtest.h>

#include "StoredTransfer.h"
#include "TransferFactories.h"
#include "TransferManager.h"

namespace qrn::testing {
namespace {

namespace fs = boost::filesystem;
using S = TransferState;
using E = TransferError;

// Records what the transfer asks of its workflow; every request succeeds.
class ScriptedWorkflow : public Workflow {
public:
    // Ignored, because the tests hand their reports to the transfer's work interface and never
    // through a workflow.
    void OnWorkComplete(std::shared_ptr<const Work>, const WorkStatus&) override {}
    bool Start() override { return Count(starts); }
    bool Interrupt() override { return Count(interrupts); }
    bool Resume() override { return Count(resumes); }
    // The hook runs before the count rises and while the mutex is held, so a test sees what the
    // transfer had set up when it asked for the retry. A hook must not call Retry on the same
    // workflow: the mutex is not recursive and the thread would block itself.
    bool Retry() override {
        std::lock_guard lock(mutex);
        if (onRetry) onRetry();
        return Count(retries);
    }
    WorkflowState GetState() const override { return WorkflowState{}; }
    // Started and ended are read off the counters: one Start or one Kill is enough, and neither is
    // ever taken back.
    bool HasStarted() const override { return starts > 0; }
    bool IsInterrupted() const override { return false; }
    bool HasRetryableError() const override { return false; }
    bool HasEnded() const override { return kills > 0; }
    // The status is dropped; tests read the error from the transfer and use the counter to check
    // that it was killed exactly once.
    bool Kill(const WorkStatus&) override { return Count(kills); }
    void AddRetryableErrorCallback(WorkflowRetryableErrorCallback&) override {}
    void QueueSimpleWork(std::shared_ptr<SimpleWork>) override {}
    void OnSimpleWorkComplete(std::shared_ptr<SimpleWork>, const WorkStatus&) override {}

    // Atomic because the race test raises them from client threads and a work thread at the same
    // time.
    std::atomic<int> starts{0}, interrupts{0}, resumes{0}, retries{0}, kills{0};
    std::function<void()> onRetry;

private:
    static bool Count(std::atomic<int>& counter) {
        ++counter;
        return true;
    }
    std::mutex mutex;
};

class ScriptedWorkflowFactory : public TransferWorkflowFactory {
public:
    // Each call makes a new workflow, so a transfer that is restored gets one with fresh counters.
    // The factory keeps a share of it, which lets a test read the counters after the transfer has
    // let go of it.
    std::shared_ptr<Workflow> CreateWorkflow(std::shared_ptr<TransferWorkInterface>) override {
        auto workflow = std::make_shared<ScriptedWorkflow>();
        std::lock_guard lock(mutex);
        created.push_back(workflow);
        return workflow;
    }
    // Gives the workflow made last, whichever transfer it was made for, so a test with several
    // transfers must call this before the next one is initialized. At least one must have been
    // made: back() of an empty vector is undefined.
    std::shared_ptr<ScriptedWorkflow> Last() {
        std::lock_guard lock(mutex);
        return created.back();
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<ScriptedWorkflow>> created;
};

// An event manager that keeps the "event" name of every event handed to it instead of
// delivering it, in the order tracked.
template <class Base>
class Recording : public Base {
public:
    using Base::Base;
    // The type is written with its namespace because inside the class the plain name means this
    // method. The base's version is not called, so the event goes no further than the list; an
    // event without an "event" entry is kept as an empty string.
    void TrackEventWork(std::shared_ptr<qrn::TrackEventWork> work) override {
        std::lock_guard guard(mutex);
        events.push_back(work->event.template get<std::string>("event", ""));
    }
    // Hands over the list and leaves an empty one, so each call gives just the events since the
    // call before. Tests also call it for that effect alone, to drop events they do not want to
    // compare.
    std::vector<std::string> Take() {
        std::lock_guard guard(mutex);
        return std::exchange(events, {});
    }

private:
    std::mutex mutex;
    std::vector<std::string> events;
};

// The real store, with a hook that runs just before each Put.
class HookedStore : public ManifestStore<TransferManifest> {
public:
    // The folder name is the one other tests here use for a plain store, and the one a test blocks
    // with a file to make writing fail.
    explicit HookedStore(file::Filesystem& filesystem) : store("qrn-test/transfers", filesystem) {}
    bool Get(const std::string& id, TransferManifest& manifest) override {
        return store.Get(id, manifest);
    }
    bool Put(const std::string& id, const TransferManifest& manifest) override {
        // The hook runs on the thread that writes the record, so whatever it does to the transfer
        // is finished before the record reaches the store. That stages the race without a second
        // thread.
        if (beforePut) beforePut();
        return store.Put(id, manifest);
    }
    bool Delete(const std::string& id) override { return store.Delete(id); }

    // Empty means no hook. One that refers to a test's locals has to be cleared before they go.
    std::function<void()> beforePut;
    JsonTempFileManifestStore<TransferManifest> store;
};

// Goes through the manifest's own Read, so tests state manifests in the XML form a server would
// send. Text that is not well-formed makes read_xml throw, which fails the test.
template <class Manifest>
std::shared_ptr<Manifest> ReadXml(const std::string& xml) {
    std::istringstream in(xml);
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(in, tree);
    auto manifest = std::make_shared<Manifest>();
    manifest->Read(tree);
    return manifest;
}

// Real factories, managers and optimizer around a scripted workflow. The manifest factories point
// at port 1 of loopback, but no test depends on them for a manifest: ReportManifests hands the
// three manifests in by hand. A test usually gets its transfer from Initialized, drives it through
// the public operations and WorkInterface(), then compares the status, the workflow's counters and
// the events taken from logManager.
class StandardTransferTest : public ::testing::Test {
protected:
    StandardTransferTest()
        : proxyFactory(http::MakeSystemProxyFactory(0, 0, 0, 0)),
          requestFactory(*proxyFactory),
          packageFactory("127.0.0.1:1", requestFactory, 1, 1),
          nodeListFactory("127.0.0.1:1", requestFactory, 1, 1),
          geolocationFactory("http://127.0.0.1:1/geo-location", requestFactory, 1, 1),
          transferFactory(workflowFactory),
          optimizer(config, 1),
          logManager(EventType::None, "qrn-test/logs", filesystem),
          controlWorkManager(1, true),
          transferWorkManager(2, false),
          behavior(config, sessionFactory, requestFactory, filesystem, packageFactory,
                   nodeListFactory, geolocationFactory, transferFactory, optimizer, analytics,
                   logManager, controlWorkManager, transferWorkManager) {
        // Runs after the members are built but before a test body creates its store, so the
        // transfer records land in a temporary folder and not in the user's own data folder.
        setenv("XDG_DATA_HOME", appData.Path().c_str(), 1);
        package.files = {{"b/two", "22"}, {"a", "1"}, {"c", "333"}};
        params.SetPartnerId(package.partnerId).SetPackageId(package.packageId);
        // This id is the key under which a StoredTransfer's record is looked up and deleted in the
        // store tests.
        params.transferId = "t";
    }

    // Brings a fresh transfer (of the standard kind unless given) to Initialized by reporting
    // the three manifests.
    std::shared_ptr<StandardTransfer> Initialized(const PublishedPackage& p,
                                                  std::shared_ptr<StandardTransfer> transfer = {}) {
        // Passing a transfer in is for the other kinds: a StoredTransfer, one with another
        // behavior, or one that is suspended.
        if (!transfer) {
            transfer = std::make_shared<StandardTransfer>(params, behavior, workflowFactory);
        }
        // A suspended transfer refuses what a fresh one accepts and has to come back through
        // Restore. Both ways lead to Initializing, the state in which the manifests are expected.
        if (transfer->GetStatus().state == S::Suspended) {
            EXPECT_EQ(transfer->Restore().state, S::Initializing);
        } else {
            EXPECT_EQ(transfer->Initialize().state, S::Initializing);
        }
        // The package must carry the partner and package ids in params. A manifest for other ids
        // kills the transfer, and the caller would get one that never reaches Initialized.
        ReportManifests(*transfer, p);
        return transfer;
    }

    // Reports the three manifests and the end of initialization, as the works would.
    void ReportManifests(StandardTransfer& transfer, const PublishedPackage& p) {
        // Fetched anew on each call, because suspending a transfer replaces its interface and
        // reports through the earlier one are dropped.
        auto wi = transfer.WorkInterface();
        // The work itself is passed as null here and in the reports below: what the transfer needs
        // travels in the status and its data.
        wi->OnPackageAcquire().OnWorkComplete(
            nullptr, WorkStatus(WorkResult::Success,
                                PackageStatusData::Create(
                                    ReadXml<StandardPackageManifest>(p.ManifestXml()))));
        // One node with the id "n" and the host "h"; the statistics test looks for that host.
        wi->OnNodeListAcquire().OnWorkComplete(
            nullptr, WorkStatus(WorkResult::Success,
                                NodeListStatusData::Create(ReadXml<StandardNodeListManifest>(
                                    "<ArrayOfNodeInfo><NodeInfo><NodeId>n</NodeId><Host>h</"
                                    "Host></NodeInfo></ArrayOfNodeInfo>"))));
        boost::property_tree::ptree geo;
        geo.put("ip", "127.0.0.1");
        geo.put("country_code", "SE");
        auto geolocation = std::make_shared<StandardGeolocationManifest>();
        geolocation->Read(geo);
        wi->OnGeolocation().OnWorkComplete(
            nullptr, WorkStatus(WorkResult::Success, GeolocationStatusData::Create(geolocation)));
        // Has to come last. The end of initialization without the manifests is an inconsistent
        // report and kills the transfer with an Internal error.
        wi->OnInitialize().OnWorkComplete(nullptr, WorkStatus(WorkResult::Success));
    }

    // Attaches the transfer error to the work status. A failed status without this data is itself
    // treated as inconsistent and ends as Internal, so the tests for specific errors need it.
    static WorkStatus Failed(WorkResult result, TransferError error) {
        return WorkStatus(result, TransferErrorData::Create(error, "test"));
    }

    TempDir appData;
    TempDir dest;
    TransferConfig config{2};
    http::RoundRobinSessionFactory sessionFactory;
    // Declared before requestFactory, whose constructor takes the object this points to.
    std::unique_ptr<http::ProxyFactory> proxyFactory;
    http::CurlRequestFactory requestFactory;
    TestFilesystem filesystem;
    XmlHttpPackageManifestFactory packageFactory;
    XmlHttpNodeListManifestFactory nodeListFactory;
    JsonHttpGeolocationManifestFactory geolocationFactory;
    ScriptedWorkflowFactory workflowFactory;
    StandardTransferFactory transferFactory;
    ProportionalGamblingTransferOptimizer optimizer;
    Recording<NullAnalyticsManager> analytics;
    Recording<JsonWorkLogManager> logManager;
    AsioWorkManager controlWorkManager;
    AsioWorkManager transferWorkManager;
    // Declared after the objects its constructor takes. Members are built in the order of
    // declaration and destroyed in reverse, so moving this up would pass objects that do not exist
    // yet.
    TransferBehavior behavior;
    PublishedPackage package;
    TransferParams params;
};

// Runs one transfer from initialization through a refused and an accepted start to a success
// report that the counters contradict: 6 of 6 bytes transferred, but only 5 of 6 verified. The
// success status is not enough to complete it.
TEST_F(StandardTransferTest, InitializesStartsAndCompletesOnlyWithFullProgress) {
    auto transfer = Initialized(package);
    auto workflow = workflowFactory.Last();
    TransferStatus status = transfer->GetStatus();
    ASSERT_EQ(status.state, S::Initialized);
    // The files hold 2 + 1 + 3 bytes.
    EXPECT_EQ(status.totalBytes, 6u);
    EXPECT_EQ(workflow->interrupts, 1);  // waits for Start

    // "?" without a stored destination is ambiguous.
    EXPECT_EQ(transfer->Start(TransferStatus::Uninitialized).state, S::Initialized);
    EXPECT_EQ(transfer->Start(dest.Path()).state, S::Transferring);
    // Start resumes the workflow that was interrupted at the end of initialization; it does not
    // make a second one.
    EXPECT_EQ(workflow->resumes, 1);

    auto progress = transfer->WorkInterface()->Progress();
    progress->AddTransferred(6);
    progress->AddProgress(6);
    progress->AddVerified(5);  // one byte short
    transfer->WorkInterface()->OnWorkComplete().OnWorkComplete(nullptr,
                                                               WorkStatus(WorkResult::Success));
    status = transfer->GetStatus();
    EXPECT_EQ(status.error, E::Internal);
    EXPECT_FALSE(status.retryable);
    EXPECT_EQ(status.state, S::Transferring);  // a fatal error keeps the state
    // The workflow is killed although the state still reads Transferring, so the error and its
    // retryable flag tell whether a transfer is over, not the state alone.
    EXPECT_EQ(workflow->kills, 1);
    // Nothing applies any more.
    EXPECT_EQ(transfer->Pause().state, S::Transferring);
    // A refused operation returns the status unchanged, which is why the state to expect is still
    // Transferring.
    EXPECT_EQ(transfer->Suspend().state, S::Transferring);
    EXPECT_EQ(transfer->Cancel(false).state, S::Transferring);
}

// The counterpart of the test above: the same report is accepted once the verified bytes reach the
// total, 6 of 6.
TEST_F(StandardTransferTest, CompletesWhenEveryByteIsVerified) {
    auto transfer = Initialized(package);
    transfer->Start(dest.Path());
    auto progress = transfer->WorkInterface()->Progress();
    progress->AddTransferred(6);
    progress->AddProgress(6);
    progress->AddVerified(6);
    transfer->WorkInterface()->OnWorkComplete().OnWorkComplete(nullptr,
                                                               WorkStatus(WorkResult::Success));
    const TransferStatus status = transfer->GetStatus();
    EXPECT_EQ(status.state, S::Completed);
    EXPECT_EQ(status.error, E::None);
    // Suspending a completed transfer makes it Suspended with fresh counters.
    EXPECT_EQ(transfer->Suspend().state, S::Suspended);
    // The 6 verified bytes of the finished run are gone, so a restored run counts from zero again.
    EXPECT_EQ(transfer->GetStatus().verifiedBytes, 0u);
}

// Each case takes a fresh transfer that is still initializing, makes one report and names the
// error it must end with. A contradiction in the reports becomes Internal, while a failure that
// carries its own error keeps it.
TEST_F(StandardTransferTest, InconsistentReportsKillTheTransfer) {
    struct Case {
        std::string name;
        std::function<void(TransferWorkInterface&)> report;
        TransferError error;
    };
    PublishedPackage other = package;
    // The manifest is valid in itself; only the partner id differs from the one in params.
    other.partnerId = "someone else";
    const std::vector<Case> cases = {
        {"package for other ids",
         [&](TransferWorkInterface& wi) {
             wi.OnPackageAcquire().OnWorkComplete(
                 nullptr, WorkStatus(WorkResult::Success,
                                     PackageStatusData::Create(
                                         ReadXml<StandardPackageManifest>(other.ManifestXml()))));
         },
         E::PackageUnavailable},
        {"package report without a package",
         [](TransferWorkInterface& wi) {
             // Success promises a package in the status data, and there is none here.
             wi.OnPackageAcquire().OnWorkComplete(nullptr, WorkStatus(WorkResult::Success));
         },
         E::Internal},
        {"initialized without manifests",
         [](TransferWorkInterface& wi) {
             // Initialization is reported as finished although none of the three manifests came
             // before.
             wi.OnInitialize().OnWorkComplete(nullptr, WorkStatus(WorkResult::Success));
         },
         E::Internal},
        {"error without a transfer error",
         [](TransferWorkInterface& wi) {
             wi.OnWorkComplete().OnWorkComplete(nullptr, WorkStatus(WorkResult::Error));
         },
         E::Internal},
        {"retryable error from a foreign workflow",
         [](TransferWorkInterface& wi) {
             // Made here and not by the factory, so it cannot be the transfer's own. The error
             // would be retryable from the right workflow; from this one it is fatal, and
             // ConnectionFailed gives way to Internal.
             auto foreign = std::make_shared<ScriptedWorkflow>();
             wi.OnRetryableError().OnWorkflowRetryableError(
                 foreign, nullptr, Failed(WorkResult::RetryableError, E::ConnectionFailed));
         },
         E::Internal},
        {"a real failure",
         [](TransferWorkInterface& wi) {
             // The status carries a transfer error, so WriteFailed reaches the client as it is.
             wi.OnWorkComplete().OnWorkComplete(nullptr, Failed(WorkResult::Error, E::WriteFailed));
         },
         E::WriteFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transfer = std::make_shared<StandardTransfer>(params, behavior, workflowFactory);
        // Not brought up through Initialized(), since the cases need a transfer that has no
        // manifests yet.
        transfer->Initialize();
        c.report(*transfer->WorkInterface());
        const TransferStatus status = transfer->GetStatus();
        EXPECT_EQ(status.error, c.error);
        EXPECT_FALSE(status.retryable);
        // The state is kept as it was when the report came, the same as for a fatal error during a
        // transfer.
        EXPECT_EQ(status.state, S::Initializing);
    }
}

TEST_F(StandardTransferTest, RetryOfAConnectionFailureInstallsANewSessionFirst) {
    auto transfer = Initialized(package);
    transfer->Start(dest.Path());
    auto wi = transfer->WorkInterface();
    auto workflow = workflowFactory.Last();
    // The first argument has to be the transfer's own workflow, or the report is taken as
    // inconsistent and the error becomes fatal.
    wi->OnRetryableError().OnWorkflowRetryableError(
        workflow, nullptr, Failed(WorkResult::RetryableError, E::ConnectionFailed));
    TransferStatus status = transfer->GetStatus();
    EXPECT_EQ(status.error, E::ConnectionFailed);
    EXPECT_TRUE(status.retryable);

    // Holding the old session also keeps its address in use, so the comparison below cannot be
    // fooled by a new session built in the same place.
    const auto before = wi->Session();
    std::shared_ptr<http::Session> seenByRetry;
    // Samples the session at the moment the workflow is told to retry. If the transfer installed
    // the new one only afterwards, this would still see the old session, and the retried works
    // could go on using the failed connections.
    workflow->onRetry = [&] { seenByRetry = wi->Session(); };
    status = transfer->Retry();
    EXPECT_EQ(status.error, E::None);
    EXPECT_EQ(status.state, S::Transferring);
    // Also shows that Retry reached the workflow at all: without the call the hook would not have
    // run and the pointer would be null.
    ASSERT_TRUE(seenByRetry);
    EXPECT_NE(seenByRetry, before);
    EXPECT_TRUE(before);  // still usable by whoever holds it
}

TEST_F(StandardTransferTest, ReportsThroughADisconnectedInterfaceAreDropped) {
    auto transfer = Initialized(package);
    transfer->Start(dest.Path());
    // Kept beyond the suspend, as a work that is still running would keep it.
    auto old = transfer->WorkInterface();
    const TransferParams before = old->ParamsSafe();
    EXPECT_EQ(transfer->Suspend().state, S::Suspended);
    // Suspending puts a new interface in place, and this cuts off works that hold the old one.
    EXPECT_NE(transfer->WorkInterface(), old);
    // Through a connected interface this report would be fatal and leave WriteFailed. Here neither
    // the state nor the error may change.
    old->OnWorkComplete().OnWorkComplete(nullptr, Failed(WorkResult::Error, E::WriteFailed));
    const TransferStatus status = transfer->GetStatus();
    EXPECT_EQ(status.state, S::Suspended);
    EXPECT_EQ(status.error, E::None);
    // The destination given to Start had reached the parameters that works read through the
    // interface.
    EXPECT_EQ(before.destPath, dest.Path());
    // Restore starts a new workflow from the beginning.
    EXPECT_EQ(transfer->Restore().state, S::Initializing);
    // The count belongs to the workflow made for the restore, so 1 means that the new one was
    // started rather than the old one resumed.
    EXPECT_EQ(workflowFactory.Last()->starts, 1);
}

TEST_F(StandardTransferTest, CancelWithDeletionDeletesClosedFilesInOrderAndLaterOnesAtOnce) {
    auto transfer = Initialized(package);
    transfer->Start(dest.Path());
    auto wi = transfer->WorkInterface();
    // Closed in an order that is neither the package's nor that of the names, so the sorted result
    // below cannot come from the order of closing.
    for (const std::string name : {"c", "a", "b/two"}) {
        dest.Write(name, "x");
        wi->OnFileClose(name);
    }
    // Written but not yet reported as closed, so the cancel does not count it among the three
    // files to delete.
    dest.Write("late", "x");
    EXPECT_EQ(transfer->Cancel(true).state, S::Canceled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deletions run on the control pool after Cancel has returned. The deadline keeps a
    // missing one from hanging the test: the comparison below then fails and shows the list.
    while (filesystem.Deleted().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(filesystem.Deleted(), (std::vector<std::string>{"a", "b/two", "c"}));
    wi->OnFileClose("late");  // deleted on this thread, before the call returns
    EXPECT_EQ(filesystem.Deleted().size(), 4u);
    EXPECT_FALSE(fs::exists(dest / "late"));
    EXPECT_FALSE(fs::exists(dest / "b"));  // emptied folders go too
}

// One thing that can happen in the gap between the start and its record, and whether a record may
// be found afterwards. A suspended transfer must keep its record to be restored later; a canceled
// or completed one must leave none behind.
struct RecordRaceCase {
    const char* name;
    // Runs after the start has released the transfer's lock, before the record is written.
    std::function<void(StandardTransfer&)> meanwhile;
    bool recordKept;
};

TEST_F(StandardTransferTest, AnEndBeforeTheRecordIsWrittenLeavesNoRecord) {
    HookedStore store(filesystem);
    const std::vector<RecordRaceCase> cases = {
        {"nothing", [](StandardTransfer&) {}, true},
        {"a suspend", [](StandardTransfer& t) { t.Suspend(); }, true},
        {"a cancel", [](StandardTransfer& t) { t.Cancel(false); }, false},
        {"a cancel with deletion", [](StandardTransfer& t) { t.Cancel(true); }, false},
        {"completion, then a cancel",
         [](StandardTransfer& t) {
             // Brings the counters to 6 of 6 so that the success report completes the transfer
             // within the gap.
             auto progress = t.WorkInterface()->Progress();
             progress->AddTransferred(6);
             progress->AddProgress(6);
             progress->AddVerified(6);
             t.WorkInterface()->OnWorkComplete().OnWorkComplete(nullptr,
                                                                WorkStatus(WorkResult::Success));
             // The cancel comes too late to change the state, and the record must still be gone.
             EXPECT_EQ(t.Cancel(false).state, S::Completed);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transfer = std::make_shared<StoredTransfer>(params, behavior, workflowFactory, store);
        Initialized(package, transfer);
        // Start calls the store on this thread, so the step runs inside the Start call below. It
        // uses the transfer and the case by reference, and both belong to this pass of the loop.
        store.beforePut = [&] { c.meanwhile(*transfer); };
        transfer->Start(dest.Path());
        // Cleared before the transfer it refers to goes out of scope at the end of the pass.
        store.beforePut = nullptr;
        TransferManifest read;
        EXPECT_EQ(store.Get("t", read), c.recordKept);
        // The first two cases keep their record. Left in the store, it would be found by the next
        // case and look like one that the canceled transfer had left.
        store.Delete("t");
    }
}

TEST_F(StandardTransferTest, ARecordThatCannotBeWrittenIsLogged) {
    HookedStore store(filesystem);
    // A record there already (a restored transfer starting again) is no failure.
    auto first = std::make_shared<StoredTransfer>(params, behavior, workflowFactory, store);
    Initialized(package, first);
    // Drops the events of initialization, so the next comparison starts with those of Start.
    logManager.Take();
    EXPECT_EQ(first->Start(dest.Path()).state, S::Transferring);
    // Its run ends first: one transfer writes into a destination at a time.
    first->Suspend();
    // Has the same id as the first, whose record stayed in the store through the suspend, so this
    // start meets a record that already exists.
    auto again = std::make_shared<StoredTransfer>(params, behavior, workflowFactory, store);
    Initialized(package, again);
    logManager.Take();
    EXPECT_EQ(again->Start(dest.Path()).state, S::Transferring);
    // An existing record adds no StoreFailed event.
    EXPECT_EQ(logManager.Take(), std::vector<std::string>{"Start"});
    // Frees the destination for the third transfer.
    again->Suspend();

    // A file where the store's folder belongs: the transfer runs on, and the log says so.
    ASSERT_TRUE(store.Delete("t"));
    appData.Write("qrn-test/transfers", "not a folder");
    auto blocked = std::make_shared<StoredTransfer>(params, behavior, workflowFactory, store);
    Initialized(package, blocked);
    logManager.Take();
    EXPECT_EQ(blocked->Start(dest.Path()).state, S::Transferring);
    // The order matters too: the transfer has started before the record is tried, so a failed
    // write is logged and does not undo the start.
    EXPECT_EQ(logManager.Take(), (std::vector<std::string>{"Start", "StoreFailed"}));
}

// Waits until `count` deletions were asked for (they run on the control pool).
void AwaitDeletions(const TestFilesystem& filesystem, std::size_t count) {
    // The count is a total since the fixture was built, so a caller adds the deletions made
    // earlier. Running into the deadline is not reported here; the caller's comparison finds out.
    // Reaching the count does not show that no further deletion follows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (filesystem.Deleted().size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A cancel with deletion removes the package's files the transfer created, and the folders they
// leave empty, in this run or an earlier one; a file that was in the destination before the
// transfer first started (the installed version an update patches) stays.
TEST_F(StandardTransferTest, CancelWithDeletionRemovesOnlyTheFilesTheTransferCreated) {
    // The deleted list is what the cancel must remove, in order. "c" is in none of the lists
    // because it is in the destination before the transfer starts.
    struct Case {
        const char* name;
        // Puts "c" in place as it was before the transfer, then gives the suspended transfer.
        std::function<std::shared_ptr<StandardTransfer>()> suspended;
        std::vector<std::string> deleted;
    };
    // Builds a transfer the way a record would bring it back, suspended and with its destination.
    // The set names the files that were there before the first start; null stands for a record
    // that does not say.
    const auto restored = [&](std::shared_ptr<const std::set<std::string>> existing) {
        // "a" and "b/two" were made by the transfer in an earlier run.
        dest.Write("c", "old");
        for (const std::string name : {"a", "b/two"}) dest.Write(name, "x");
        TransferParams stored = params;
        stored.suspended = true;
        stored.destPath = dest.Path();
        stored.existingFiles = std::move(existing);
        return std::make_shared<StandardTransfer>(stored, behavior, workflowFactory);
    };
    const std::vector<Case> cases = {
        {"restored from a record that names the file there before",
         [&] { return restored(std::make_shared<std::set<std::string>>(std::set<std::string>{"c"})); },
         {"a", "b/two"}},
        {"suspended in this run after its files closed",
         [&] {
             // Must be written before Start, since the files that are present then count as not
             // the transfer's own.
             dest.Write("c", "old");
             auto transfer = Initialized(package);
             transfer->Start(dest.Path());
             for (const std::string name : {"a", "b/two"}) dest.Write(name, "x");
             // "c" is closed and yet must stay, "b/two" is not closed and yet must go. What
             // decides is whether a file was there before the start, not whether the transfer
             // closed it.
             for (const std::string name : {"c", "a"}) transfer->WorkInterface()->OnFileClose(name);
             EXPECT_EQ(transfer->Suspend().state, S::Suspended);
             return transfer;
         },
         {"a", "b/two"}},
        // Which files it made is not known: none is taken for its own.
        {"restored from a record of the earlier form", [&] { return restored(nullptr); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what an earlier case may have left. A leftover "a" or "b/two" would be in place
        // before the second case starts its transfer and would count as there before.
        fs::remove_all(dest / "b");
        fs::remove(dest / "a");
        // A file that the package does not name; it must survive each case.
        dest.Write("mine", "x");
        auto suspended = c.suspended();
        // The filesystem's list grows over the cases, so this marks where the current one begins.
        const std::size_t before = filesystem.Deleted().size();
        // Restores the transfer and reports its manifests again. The step is needed because a
        // suspended transfer refuses to be canceled.
        auto transfer = Initialized(package, suspended);
        EXPECT_EQ(transfer->Cancel(true).state, S::Canceled);
        // With an empty list this returns at once, so the marker below is the real check that
        // nothing was deleted.
        AwaitDeletions(filesystem, before + c.deleted.size());
        // Deletions run in order on the one control thread: a marker queued behind them shows
        // that none is left.
        std::promise<void> drained;
        controlWorkManager.StartFunctor([&] { drained.set_value(); });
        // The queued function writes to a local of this pass, so the wait also keeps that local
        // alive until it has run.
        drained.get_future().wait();
        const std::vector<std::string> deleted = filesystem.Deleted();
        // Compares only the part added by this case. An unwanted deletion makes the lists differ
        // just as a missing one does.
        EXPECT_EQ(std::vector<std::string>(deleted.begin() + before, deleted.end()), c.deleted);
        for (const auto& name : c.deleted) EXPECT_FALSE(fs::exists(dest / name)) << name;
        // The folder held only "b/two", so it is empty after the deletion and must go as well.
        if (!c.deleted.empty()) EXPECT_FALSE(fs::exists(dest / "b"));
        EXPECT_EQ(dest.Read("c"), "old");
        EXPECT_TRUE(fs::exists(dest / "mine"));
    }
}

// One operation with the state and the events it must leave. The steps share one transfer, so each
// begins in the state the step before ended in, and moving or removing one changes what the later
// ones test.
struct EventStep {
    const char* what;
    std::function<void(StandardTransfer&)> act;
    TransferState state;  // after the step
    std::vector<std::string> logged;
};

// Each change of state logs exactly its event; a refused operation logs none.
TEST_F(StandardTransferTest, EveryTransitionRaisesItsOwnEvent) {
    using V = std::vector<std::string>;
    auto transfer = std::make_shared<StandardTransfer>(params, behavior, workflowFactory);
    const auto report = [&](StandardTransfer& t) { ReportManifests(t, package); };
    // Asks the factory for the workflow when the step runs, not when the table is built. The
    // newest must be the transfer's current one, or the error would be fatal instead of retryable.
    const auto retryable = [&](StandardTransfer& t) {
        t.WorkInterface()->OnRetryableError().OnWorkflowRetryableError(
            workflowFactory.Last(), nullptr,
            Failed(WorkResult::RetryableError, E::ConnectionFailed));
    };
    // Operations that are refused stand next to those that are accepted: the first pause logs
    // Pause, the second nothing. A suspended transfer refuses a cancel, so a restore comes before
    // the cancel that succeeds.
    const std::vector<EventStep> steps = {
        {"pause", [](StandardTransfer& t) { t.Pause(); }, S::InitializingPaused, V{"Pause"}},
        {"pause again", [](StandardTransfer& t) { t.Pause(); }, S::InitializingPaused, V{}},
        {"start before initialized", [&](StandardTransfer& t) { t.Start(dest.Path()); },
         S::InitializingPaused, V{}},
        {"resume", [](StandardTransfer& t) { t.Resume(); }, S::Initializing, V{"Resume"}},
        {"resume again", [](StandardTransfer& t) { t.Resume(); }, S::Initializing, V{}},
        {"manifests", report, S::Initialized, V{"InitializeComplete"}},
        {"pause when initialized", [](StandardTransfer& t) { t.Pause(); }, S::Initialized, V{}},
        {"start", [&](StandardTransfer& t) { t.Start(dest.Path()); }, S::Transferring, V{"Start"}},
        {"retry without an error", [](StandardTransfer& t) { t.Retry(); }, S::Transferring, V{}},
        {"retryable error", retryable, S::Transferring, V{"RetryableError"}},
        {"retry", [](StandardTransfer& t) { t.Retry(); }, S::Transferring, V{"Retry"}},
        {"restore while running", [](StandardTransfer& t) { t.Restore(); }, S::Transferring, V{}},
        {"suspend", [](StandardTransfer& t) { t.Suspend(); }, S::Suspended, V{"Suspend"}},
        {"suspend again", [](StandardTransfer& t) { t.Suspend(); }, S::Suspended, V{}},
        {"cancel of a suspended one", [](StandardTransfer& t) { t.Cancel(true); }, S::Suspended,
         V{}},
        {"restore", [](StandardTransfer& t) { t.Restore(); }, S::Initializing, V{"Restore"}},
        {"cancel", [](StandardTransfer& t) { t.Cancel(false); }, S::Canceled, V{"Cancel"}},
        {"cancel again", [](StandardTransfer& t) { t.Cancel(false); }, S::Canceled, V{}},
        {"cancel again with deletion", [](StandardTransfer& t) { t.Cancel(true); }, S::Canceled,
         V{}},
        {"suspend when canceled", [](StandardTransfer& t) { t.Suspend(); }, S::Canceled, V{}},
    };
    EXPECT_EQ(transfer->Initialize().state, S::Initializing);
    // Taking the event here also empties the log, so the first step is compared with its own
    // events only.
    EXPECT_EQ(logManager.Take(), V{"Initialize"});
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act(*transfer);
        EXPECT_EQ(transfer->GetStatus().state, step.state);
        // Compares the whole list, so an extra event fails the step as much as a missing one.
        EXPECT_EQ(logManager.Take(), step.logged);
    }
    // Each logged event but the initialization's own also went to the analytics.
    EXPECT_FALSE(analytics.Take().empty());
}

TEST_F(StandardTransferTest, EndsRaiseTheirEventsOnceAndNothingAfter) {
    using V = std::vector<std::string>;
    // Completion, then nothing for a cancel, and a suspend without an event.
    auto completed = Initialized(package);
    // Both transfers of this test use the same destination. The second can start because the first
    // has completed and is suspended by then.
    completed->Start(dest.Path());
    auto progress = completed->WorkInterface()->Progress();
    progress->AddTransferred(6);
    progress->AddProgress(6);
    progress->AddVerified(6);
    // Drops the events up to the start, so that completion is compared alone.
    logManager.Take();
    completed->WorkInterface()->OnWorkComplete().OnWorkComplete(nullptr,
                                                                WorkStatus(WorkResult::Success));
    EXPECT_EQ(logManager.Take(), V{"Complete"});
    EXPECT_EQ(completed->Cancel(true).state, S::Completed);
    // The state does change, to Suspended, but the run had already raised its end event and gets
    // no second one.
    EXPECT_EQ(completed->Suspend().state, S::Suspended);
    EXPECT_EQ(logManager.Take(), V{});

    // A fatal error, then nothing for any operation.
    auto failed = Initialized(package);
    failed->Start(dest.Path());
    // Leaves the log empty, so the fatal error must be the only event that follows.
    logManager.Take();
    failed->WorkInterface()->OnWorkComplete().OnWorkComplete(
        nullptr, Failed(WorkResult::Error, E::WriteFailed));
    EXPECT_EQ(logManager.Take(), V{"FatalError"});
    failed->Pause();
    failed->Resume();
    failed->Retry();
    failed->Suspend();
    failed->Cancel(true);
    // The operations neither clear nor replace the error; Retry in particular does not, because it
    // is not a retryable one.
    EXPECT_EQ(failed->GetStatus().error, E::WriteFailed);
    EXPECT_EQ(logManager.Take(), V{});
}

TEST_F(StandardTransferTest, APeriodicEventFollowsTheActiveTimeOnly) {
    // With the default interval no periodic event comes within a short run.
    auto transfer = Initialized(package);
    transfer->Start(dest.Path());
    transfer->WorkInterface()->Progress()->AddTransferred(1);
    for (int i = 0; i < 5; ++i) transfer->GetStatus();
    // Its run ends: the next transfer into the destination may start.
    transfer->Cancel(false);
    logManager.Take();

    // With an interval of 0, the first status read after active time has passed raises one.
    config.periodicEventInterval = 0;
    TransferBehavior eager(config, sessionFactory, requestFactory, filesystem, packageFactory,
                           nodeListFactory, geolocationFactory, transferFactory, optimizer,
                           analytics, logManager, controlWorkManager, transferWorkManager);
    auto periodic =
        Initialized(package, std::make_shared<StandardTransfer>(params, eager, workflowFactory));
    periodic->Start(dest.Path());
    periodic->WorkInterface()->Progress()->AddTransferred(1);
    logManager.Take();
    std::vector<std::string> logged;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The status read is what raises the event, so the loop has to keep asking. Each pass sleeps 2
    // ms to let active time go by, and the loop stops at the first event, which is why exactly one
    // is expected.
    while (logged.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        periodic->GetStatus();
        logged = logManager.Take();
    }
    EXPECT_EQ(logged, std::vector<std::string>{"PeriodicUpdate"});
    // A paused transfer accumulates no active time, so it raises none.
    periodic->Pause();
    // Active time from before the pause may still raise an event at the next read. This read
    // collects it and the line below drops it, so the five reads that follow see paused time only.
    periodic->GetStatus();
    logManager.Take();
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        periodic->GetStatus();
    }
    EXPECT_EQ(logManager.Take(), std::vector<std::string>{});
}

// Follows one transfer that lives in the manager and one that exists only as a record through
// SuspendAllTransfers. Afterwards the manager has forgotten the live one, which never had a
// record, and can still bring back the stored one.
TEST_F(StandardTransferTest, AClosedManagerCreatesNothingAndAnswersOnlyFromTheStore) {
    JsonTempFileManifestStore<TransferManifest> store("qrn-test/transfers", filesystem);
    TempFileTransferManager manager(store);
    const auto live = manager.CreateTransfer(params, behavior);
    ASSERT_TRUE(live);
    // Read from the status, so the test does not depend on which id the manager gives a transfer
    // it creates.
    const std::string liveId = live->GetStatus().transferId;
    // While the manager is open it returns the same object, not a second transfer for the same id.
    EXPECT_EQ(manager.GetTransfer(liveId, behavior), live);
    TransferParams stored = params;
    stored.transferId = "stored";
    stored.destPath = dest.Path();
    // Written to the store directly, so the manager has no live transfer under this id.
    ASSERT_TRUE(store.Put("stored", TransferManifest(stored)));

    manager.SuspendAllTransfers();
    // Never started: suspending it cancels it.
    EXPECT_EQ(live->GetStatus().state, S::Canceled);
    EXPECT_FALSE(manager.CreateTransfer(params, behavior));
    // Null although the caller still holds the transfer: it was never started, so there is no
    // record to answer from.
    EXPECT_FALSE(manager.GetTransfer(liveId, behavior));
    const auto restored = manager.GetTransfer("stored", behavior);
    ASSERT_TRUE(restored);
    // Restored but not running; the destination comes from the record.
    EXPECT_EQ(restored->GetStatus().state, S::Suspended);
    EXPECT_EQ(restored->GetStatus().destPath, dest.Path());
    // An id with neither a live transfer nor a record gives null.
    EXPECT_FALSE(manager.GetTransfer("never", behavior));
}

// A shutdown that lands while another thread restores transfers from the store: every
// restore either finds nothing or brings back a suspended transfer, none is left running,
// and nothing is created afterwards.
TEST_F(StandardTransferTest, RestoresDuringAShutdownComeBackSuspended) {
    JsonTempFileManifestStore<TransferManifest> store("qrn-test/transfers", filesystem);
    TempFileTransferManager manager(store);
    // Enough restores that the shutdown has a chance to fall between two of them.
    constexpr int kStored = 40;
    for (int i = 0; i < kStored; ++i) {
        TransferParams stored = params;
        stored.transferId = "stored" + std::to_string(i);
        // The same destination for all of them is no conflict, because none is started.
        stored.destPath = dest.Path();
        ASSERT_TRUE(store.Put(stored.transferId, TransferManifest(stored)));
    }
    std::atomic<bool> go{false};
    // Filled by the restoring thread alone and read only after the join, so it needs no lock.
    std::vector<std::shared_ptr<Transfer>> restored;
    std::thread restorer([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kStored; ++i) {
            if (auto t = manager.GetTransfer("stored" + std::to_string(i), behavior)) {
                restored.push_back(t);
            }
        }
    });
    // Released just before the shutdown so that the two overlap. Where in the loop they meet
    // differs from run to run, and the checks below must hold for each outcome.
    go = true;
    manager.SuspendAllTransfers();
    restorer.join();
    // Each of the 40 ids has a record, so a restore succeeds whether it comes before, during or
    // after the shutdown.
    EXPECT_EQ(restored.size(), static_cast<std::size_t>(kStored));
    for (const auto& t : restored) {
        // Covers both sides of the race: transfers restored early, which the shutdown found, and
        // those restored after it.
        EXPECT_EQ(t->GetStatus().state, S::Suspended);
    }
    EXPECT_FALSE(manager.CreateTransfer(params, behavior));
}

TEST_F(StandardTransferTest, DestinationQueriesOfAnInitializedTransfer) {
    // Before initialization there is no node list, and the answer is an empty list rather than an
    // error.
    EXPECT_EQ(
        std::make_shared<StandardTransfer>(params, behavior, workflowFactory)->GetNodeStatistics(),
        "[]");
    auto transfer = Initialized(package);
    const std::string stats = transfer->GetNodeStatistics();
    EXPECT_EQ(stats.front(), '[');
    EXPECT_EQ(stats.back(), ']');
    // The name shown is the node's host "h" from the reported node list, not its id "n".
    EXPECT_NE(stats.find("\"Node\":\"h\""), std::string::npos) << stats;

    // Subset: every file present (at its size when asked).
    EXPECT_FALSE(transfer->IsSubset(dest.Path(), false));
    dest.Write("a", "1");
    dest.Write("b/two", "22");
    dest.Write("c", "3333");  // one byte too many
    // "c" has 4 bytes where the package says 3. Presence alone is enough here, and the same folder
    // fails the next check, which compares sizes.
    EXPECT_TRUE(transfer->IsSubset(dest.Path(), false));
    EXPECT_FALSE(transfer->IsSubset(dest.Path(), true));
    dest.Write("c", "333");
    EXPECT_TRUE(transfer->IsSubset(dest.Path(), true));

    // Superset: nothing but the package (hidden entries ignored when asked).
    EXPECT_TRUE(transfer->IsSuperset(dest.Path(), true));
    dest.Write(".hidden/file", "h");
    EXPECT_TRUE(transfer->IsSuperset(dest.Path(), true));
    EXPECT_FALSE(transfer->IsSuperset(dest.Path(), false));
    // An empty folder that is not the package's counts as something extra, even though it holds no
    // file.
    fs::create_directories(dest / "empty");
    EXPECT_FALSE(transfer->IsSuperset(dest.Path(), true));
    // Removed again, so that the next refusal can only come from the extra file.
    fs::remove(dest / "empty");
    // "b" is a folder of the package, but that does not cover other files inside it.
    dest.Write("b/extra", "x");
    EXPECT_FALSE(transfer->IsSuperset(dest.Path(), true));
}

// Checks the limit to the byte: 700 of the 1000 bytes are in the folder, so 300 more are needed.
// 300 free is enough and 299 is not.
TEST_F(StandardTransferTest, APartialDownloadCountsTowardTheSpaceNeeded) {
    PublishedPackage big = package;
    big.files = {{"big", std::string(1000, 'b')}};
    auto transfer = Initialized(big);
    TempDir folder;
    folder.Write("big", std::string(700, 'b'));
    filesystem.SetAvailableSpace(300);
    EXPECT_TRUE(transfer->CanTransferTo(folder.Path()));
    filesystem.SetAvailableSpace(299);
    EXPECT_FALSE(transfer->CanTransferTo(folder.Path()));
    // The other folder holds none of the package, so there the full 1000 bytes are needed.
    filesystem.SetAvailableSpace(1000);
    EXPECT_TRUE(transfer->CanTransferTo(dest.Path()));
    // Only an initialized transfer answers.
    transfer->Start(dest.Path());
    // The free space is still 1000, so the refusal comes from the state and not from a lack of
    // room.
    EXPECT_FALSE(transfer->CanTransferTo(dest.Path()));
}

// Client operations racing a kill from a work thread: the workflow is taken over under the
// lock, so no operation can see it half released. Meant for ThreadSanitizer.
TEST_F(StandardTransferTest, ClientOperationsRaceAKillSafely) {
    // How the threads interleave is left to chance, so the race is repeated with a new transfer
    // each time. The kill at the end of a round frees the destination for the next.
    for (int round = 0; round < 20; ++round) {
        auto transfer = Initialized(package);
        transfer->Start(dest.Path());
        std::atomic<bool> go{false};
        std::vector<std::thread> clients;
        for (int i = 0; i < 3; ++i) {
            // Calls that come after the kill are refused, so their results are not checked; the
            // clients only have to run into it from different sides.
            clients.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int k = 0; k < 50; ++k) {
                    transfer->Pause();
                    transfer->Resume();
                    transfer->GetStatus();
                    transfer->Retry();
                }
            });
        }
        std::thread work([&] {
            while (!go) std::this_thread::yield();
            // No progress was counted, so 0 of 6 bytes are verified and the success report is
            // fatal whether the transfer is running or paused at that moment.
            transfer->WorkInterface()->OnWorkComplete().OnWorkComplete(
                nullptr, WorkStatus(WorkResult::Success));  // incomplete: a kill
        });
        go = true;
        work.join();
        // The status is read after the threads have joined, so it is final. They use locals of
        // this round by reference and must be done before it ends.
        for (auto& t : clients) t.join();
        const TransferStatus status = transfer->GetStatus();
        // No Retry that came after the kill may have cleared the error.
        EXPECT_EQ(status.error, E::Internal);
        // Exactly one kill, however the clients interleaved. The newest workflow is this round's,
        // as a pause, resume or retry does not make another.
        EXPECT_EQ(workflowFactory.Last()->kills, 1);
    }
}

}  // namespace
}  // namespace qrn::testing
