/*
 * Follows transfer events to their three outputs: a log line, a post of metrics to one local HTTP
 * node and a transfer report to another. Each event is constructed with the transfer's lock held
 * and tracked once the lock is released. Inline managers do the sending on the test's own thread,
 * so bodies and lines are compared without waiting. The expected JSON is put together by string
 * helpers, and the test controls the status clock and the log time, which makes durations and
 * stamps exact.
 */
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/filesystem.hpp>

#include "qrn/common/PlatformVersion.h"
#include "qrn/events/TransferEvents.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferStatusImpl.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/NodeManifest.h"
#include "qrn/testing/TempDir.h"
#include "qrn/testing/TestNode.h"
#include "qrn/testing/TestTransfer.h"
#include "qrn/work/AsioWorkManager.h"

#include <gtest/gtest.h>

#include "EventsSupport.h"

namespace qrn {
namespace {

using Clock = std::chrono::system_clock;
const Clock::time_point kTime = Clock::from_time_t(1562263509);
const std::string kStamp = "[2019-07-04 18:05:09] ";
const std::string kParams =
    R"("params":{"transferId":"t-1","partnerId":"partner","packageId":"pkg","versionId":"1.0","destPath":"\/dest"})";

// Escaped because the text goes into a JSON value, where the writer puts a backslash before a
// solidus.
std::string Osv() { return testing::JsonEscaped(GlobalCachedPlatformVersion); }

// Leaves the object open; the callers append metrics and dimensions and close it. Bodies are
// compared as text, so the order of the fields matters here.
std::string EventHead() {
    return R"({"pid":"partner","pkgid":"pkg","vid":"1.0","qrnv":"1.3.5.4","osv":")" + Osv() + "\"";
}

// Counter("numPauses") ends in "metrics":{"numPauses":"1"},"dimensions":{}}. It has no newline
// because it can also be the first element of a batch; for a post of its own the caller adds one.
std::string Counter(const std::string& key) {
    return EventHead() + R"(,"metrics":{")" + key + R"(":"1"},"dimensions":{}})";
}

// Unlike the metrics objects, a report names the transfer in tid. It is posted alone, so the
// newline is included. Bytes and duration are what has been added since the previous report, and
// the duration is in seconds.
std::string TransferPost(const std::string& status, const std::string& bytes,
                         const std::string& duration) {
    return R"({"pid":"partner","pkgid":"pkg","vid":"1.0","tid":"t-1","qrnv":"1.3.5.4","osv":")" +
           Osv() + R"(","status":")" + status + R"(","transferBytes":")" + bytes +
           R"(","duration":")" + duration + "\"}\n";
}

// Describes a node whose requests all succeeded: bytes fills both byte fields, requestTime fills
// successTime as well, and the error counts are fixed at 0. Times are in seconds, so 1500 ms is
// passed as 1.5. A node with failures needs another helper.
std::string NodeStats(const std::string& id, const std::string& bytes, const std::string& requests,
                      const std::string& requestTime, const std::string& firstByteTime = "0") {
    return EventHead() + R"(,"metrics":{"bytes":")" + bytes + R"(","successBytes":")" + bytes +
           R"(","firstByteTime":")" + firstByteTime + R"(","requestTime":")" + requestTime +
           R"(","successTime":")" + requestTime + R"(","numRequests":")" + requests +
           R"(","numErrors":"0","numConnectFailures":"0","numHttpServerErrors":"0",)"
           R"("numConnectionsReset":"0","numDataMismatches":"0","numRequestTimeouts":"0"},)"
           R"("dimensions":{"cdn":")" +
           id + "\"}}";
}

std::string Host(const testing::TestNode& node) {
    return "127.0.0.1:" + std::to_string(node.Port());
}

class TransferEventsTest : public ::testing::Test {
protected:
    TransferEventsTest() {
        params.transferId = "t-1";
        params.SetPartnerId("partner").SetPackageId("pkg").SetVersionId("1.0");
        params.destPath = "/dest";
        // The top-level domain invalid is reserved and never resolves, so a request to one of
        // these nodes could not reach a host. Each node gets its own statistics object; a shared
        // one would mix their figures.
        for (const char* id : {"n1", "n2"}) {
            nodeList.push_back(std::make_shared<StandardNodeManifest>(
                id, std::string(id) + ".invalid", "/p/", 1, std::make_shared<NodeStatistics>()));
        }
    }

    // Also replaces status, which is null until the first call, so this has to come before Run and
    // before any event that takes the status. The status reads its time from now through this, so
    // moving now moves its clock.
    std::shared_ptr<TransferWorkInterface> Transfer(bool withNodes = true) {
        auto transfer = std::make_shared<testing::TestTransfer>(params, behavior);
        if (withNodes) transfer->SetNodes(std::make_shared<testing::TestNodeList>(nodeList));
        status = std::make_shared<TransferStatusImpl>(transfer->ParamsUnsafe(), 1, 500,
                                                      [this] { return now; });
        return transfer;
    }

    // Active transfer time as the snapshots of a running transfer accumulate it.
    void Run(std::uint64_t bytes, std::uint64_t ms) {
        status->SetState(TransferState::Transferring);
        // The first snapshot fixes the starting point and the second adds the time since then:
        // Run(500, 500) adds 500 bytes and 0.5 seconds. Between two runs now stands still, so the
        // first snapshot of the later run adds no time.
        status->ToTransferStatus();
        status->AddTransferred(bytes);
        now = Timestamp(now.TimePoint() + std::chrono::milliseconds(ms));
        status->ToTransferStatus();
    }

    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        // The folder is made with the first line, so a missing one means that nothing was logged.
        if (!boost::filesystem::exists(dir / "logs")) return lines;
        // The iteration order is unspecified. The lines are in the order of writing only as long
        // as there is a single log file.
        for (const auto& entry : boost::filesystem::directory_iterator(dir / "logs")) {
            std::ifstream in(entry.path().string());
            for (std::string line; std::getline(in, line);) lines.push_back(line);
        }
        return lines;
    }

    void Clear() {
        events.ClearRequests();
        transfers.ClearRequests();
    }

    // Members are built in the order of declaration. Both nodes must be up before analytics, which
    // is given their ports, and behavior must come after the components it refers to.
    testing::TestNode events;
    testing::TestNode transfers;
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    http::RoundRobinSessionFactory sessions;
    testing::TempDir dir;
    testing::TestFilesystem filesystem{dir.Path()};
    // The first address receives the metrics posts and the second the transfer reports.
    testing::InlineAnalyticsManager analytics{requests,     sessions,       5, 10, 1,
                                              Host(events), Host(transfers)};
    testing::InlineLogManager logs{static_cast<EventType>(-9), "logs", filesystem,
                                   [] { return kTime; }};
    AsioWorkManager control{0, false};
    AsioWorkManager work{0, false};
    testing::IdleComponents idle;
    TransferConfig config;
    TransferBehavior behavior{config,
                              sessions,
                              requests,
                              filesystem,
                              idle.packageFactory,
                              idle.nodeListFactory,
                              idle.geolocationFactory,
                              idle.transferFactory,
                              idle.optimizer,
                              analytics,
                              logs,
                              control,
                              work};
    TransferParams params;
    NodeListManifest::NodeList nodeList;
    // The starting value is of no importance, as the reports contain differences; Run is what
    // moves it.
    Timestamp now = Timestamp::Now();
    std::shared_ptr<TransferStatusImpl> status;
    boost::recursive_mutex mutex;
};

TEST_F(TransferEventsTest, StartLogsAndPostsCounterAndTransferRequest) {
    auto transfer = Transfer();
    {
        // The event is constructed under the lock. Releasing it before Track means that the lock
        // is not held during the HTTP requests, which run on this thread.
        TransferLock lock(mutex);
        TransferStartEvent event(lock, transfer);
        lock.unlock();
        event.Track();
    }
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{kStamp + R"({"event":"Start",)" + kParams + "}"});
    // One event gives three outputs. The report says active with 0 bytes, since the transfer has
    // only just started.
    EXPECT_EQ(events.PostBodies(), std::vector<std::string>{Counter("numStarts") + "\n"});
    EXPECT_EQ(transfers.PostBodies(), std::vector<std::string>{TransferPost("active", "0", "0")});
}

TEST_F(TransferEventsTest, EveryEventKindSendsWhatItShould) {
    using Factory = std::function<std::unique_ptr<TransferEvent>(
        TransferLock&, const std::shared_ptr<TransferWorkInterface>&)>;
    struct Case {
        std::string name;
        // A function, because the constructors take different arguments. It is called with the
        // lock held. Creators that need the status capture this and read the member when called,
        // as the loop below replaces status for each case.
        Factory create;
        std::vector<std::string> eventPosts;
        std::vector<std::string> transferPosts;
    };
    // std::type_identity carries the event type as an ordinary argument without constructing an
    // event, and decltype(tag)::type gets it back.
    const auto simple = [](auto tag) -> Factory {
        using Event = typename decltype(tag)::type;
        return [](TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer) {
            return std::make_unique<Event>(lock, transfer);
        };
    };
    // The event's own object comes first, followed by one for each node in list order. The nodes
    // have served nothing in this test, so their figures are 0.
    const auto batch = [](const std::string& first) {
        return "[" + first + "," + NodeStats("n1", "0", "0", "0") + "," +
               NodeStats("n2", "0", "0", "0") + "]\n";
    };
    const auto error = TransferErrorData::Create(TransferError::Geofenced, "Geofence|SE");
    // The dimension joins the word error, the number of the error, here 10 for Geofenced, and its
    // text. The bar inside the text is left as it is.
    const std::string errorFirst =
        EventHead() +
        R"(,"metrics":{"numFatalErrors":"1"},"dimensions":{"error":"error|10|Geofence|SE"}})";
    const std::vector<Case> cases = {
        {"Initialize",
         simple(std::type_identity<TransferInitializeEvent>()),
         {Counter("numInitializes") + "\n"},
         {}},
        {"InitializeComplete",
         simple(std::type_identity<TransferInitializeCompleteEvent>()),
         {Counter("numInitializeCompletes") + "\n"},
         {}},
        {"Pause",
         simple(std::type_identity<TransferPauseEvent>()),
         {Counter("numPauses") + "\n"},
         {}},
        {"Resume",
         simple(std::type_identity<TransferResumeEvent>()),
         {Counter("numResumes") + "\n"},
         {}},
        {"Retry",
         simple(std::type_identity<TransferRetryEvent>()),
         {Counter("numRetries") + "\n"},
         {}},
        {"Restore",
         simple(std::type_identity<TransferRestoreEvent>()),
         {Counter("numRestores") + "\n"},
         {TransferPost("active", "0", "0")}},
        {"Cancel",
         [this](TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer) {
             status->SetState(TransferState::Canceled);
             return std::make_unique<TransferCancelEvent>(lock, transfer, status);
         },
         {batch(Counter("numCancels"))},
         {TransferPost("canceled", "0", "0")}},
        {"Suspend",
         [this](TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer) {
             // The status still says Transferring, while the report is expected to say suspended:
             // that word comes with the kind of event, not from the state.
             status->SetState(TransferState::Transferring);
             return std::make_unique<TransferSuspendEvent>(lock, transfer, status);
         },
         {batch(Counter("numSuspends"))},
         {TransferPost("suspended", "0", "0")}},
        {"Complete",
         [this](TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer) {
             status->SetState(TransferState::Completed);
             return std::make_unique<TransferCompleteEvent>(lock, transfer, status);
         },
         {batch(Counter("numCompletes"))},
         {TransferPost("completed", "0", "0")}},
        {"FatalError",
         [this, error](TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer) {
             // No bytes and no active time have been gathered, so a fatal error sends no report.
             // Cancel, Suspend and Complete send one with zeros in the same situation.
             return std::make_unique<TransferFatalErrorEvent>(lock, transfer, status, error);
         },
         {batch(errorFirst)},
         {}},
        {"PeriodicUpdate",
         [this](TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer) {
             // This kind has no counter of its own, so its batch consists of the node objects
             // alone.
             status->SetState(TransferState::Transferring);
             return std::make_unique<TransferPeriodicEvent>(lock, transfer, status);
         },
         {"[" + NodeStats("n1", "0", "0", "0") + "," + NodeStats("n2", "0", "0", "0") + "]\n"},
         {TransferPost("active", "0", "0")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clear();
        boost::filesystem::remove_all(dir / "logs");
        // Each case gets a manager that makes its file after the folder was removed, so a line
        // left by an earlier case can't be mistaken for its own.
        testing::InlineLogManager caseLogs(static_cast<EventType>(-9), "logs", filesystem,
                                           [] { return kTime; });
        // The transfer is rebuilt for each case as well, because the log manager is part of its
        // behaviour: caseLogs takes the place of the fixture's logs.
        auto transfer = std::make_shared<testing::TestTransfer>(
            params,
            TransferBehavior(config, sessions, requests, filesystem, idle.packageFactory,
                             idle.nodeListFactory, idle.geolocationFactory, idle.transferFactory,
                             idle.optimizer, analytics, caseLogs, control, work));
        transfer->SetNodes(std::make_shared<testing::TestNodeList>(nodeList));
        status = std::make_shared<TransferStatusImpl>(transfer->ParamsUnsafe(), 1, 500,
                                                      [this] { return now; });
        // Declared outside the block so that it outlives the lock, which the end of the block
        // releases before Track.
        std::unique_ptr<TransferEvent> event;
        {
            TransferLock lock(mutex);
            event = c.create(lock, transfer);
        }
        event->Track();
        EXPECT_EQ(events.PostBodies(), c.eventPosts);
        EXPECT_EQ(transfers.PostBodies(), c.transferPosts);
        // The name of the case doubles as the event name expected in the log, so it can't be
        // reworded freely.
        EXPECT_EQ(LogLines(), std::vector<std::string>{kStamp + "{\"event\":\"" + c.name + "\"," +
                                                       kParams + "}"});
    }
}

TEST_F(TransferEventsTest, RetryableErrorBeforeAnyTransferOnlySendsTheBatch) {
    auto transfer = Transfer();
    // One good request of 4096 bytes. Its 250 ms and 1500 ms turn up in the batch as 0.25 and 1.5
    // seconds.
    http::Status served(http::State::Succeeded, 4096);
    served.firstByteTimeMs = 250;
    served.requestTimeMs = 1500;
    // The transfer already has its node list, but the list shares the node objects, so figures
    // added now still reach the event.
    nodeList[0]->Stats()->AddRequest(served);
    auto error = TransferErrorData::Create(TransferError::ConnectionFailed, "Connect|n1");
    {
        TransferLock lock(mutex);
        TransferRetryableErrorEvent event(lock, transfer, status, error);
        lock.unlock();
        event.Track();
    }
    // What a node has served is kept apart from the transfer's progress. The status has seen no
    // bytes and no active time, so there is nothing to report.
    EXPECT_TRUE(transfers.Requests().empty());
    const std::string first =
        EventHead() +
        R"(,"metrics":{"numRetryableErrors":"1"},"dimensions":{"error":"error|2|Connect|n1"}})";
    EXPECT_EQ(
        events.PostBodies(),
        std::vector<std::string>{"[" + first + "," + NodeStats("n1", "4096", "1", "1.5", "0.25") +
                                 "," + NodeStats("n2", "0", "0", "0") + "]\n"});

    // The node statistics are reported once: the next batch starts from zero.
    Clear();
    {
        TransferLock lock(mutex);
        // A null error is accepted: the counter is still sent, with an empty dimensions object.
        TransferRetryableErrorEvent event(lock, transfer, status, nullptr);
        lock.unlock();
        event.Track();
    }
    const std::string noText =
        EventHead() + R"(,"metrics":{"numRetryableErrors":"1"},"dimensions":{}})";
    EXPECT_EQ(events.PostBodies(),
              std::vector<std::string>{"[" + noText + "," + NodeStats("n1", "0", "0", "0") + "," +
                                       NodeStats("n2", "0", "0", "0") + "]\n"});
}

TEST_F(TransferEventsTest, PeriodicEventWithoutNodeListPostsAnEmptyArray) {
    auto transfer = Transfer(false);
    Run(300, 1500);
    {
        TransferLock lock(mutex);
        TransferPeriodicEvent event(lock, transfer, status);
        lock.unlock();
        event.Track();
    }
    // With no node list there are no node objects, and this event has no counter to add. The batch
    // is posted all the same, as an empty array.
    EXPECT_EQ(events.PostBodies(), std::vector<std::string>{"[]\n"});
    // The report doesn't depend on the node list: Run(300, 1500) shows up as 300 bytes and 1.5
    // seconds.
    EXPECT_EQ(transfers.PostBodies(),
              std::vector<std::string>{TransferPost("active", "300", "1.5")});
}

TEST_F(TransferEventsTest, DeltasAreSplitBetweenConsecutiveEvents) {
    auto transfer = Transfer(false);
    // Takes a function that makes the event, because it must be constructed under the lock taken
    // here. The auto parameter lets each caller return its own event type.
    const auto track = [&](auto make) {
        TransferLock lock(mutex);
        auto event = make(lock);
        lock.unlock();
        event->Track();
    };
    Run(1000, 2000);
    track([&](TransferLock& lock) {
        return std::make_unique<TransferPeriodicEvent>(lock, transfer, status);
    });
    // The first event has used up 1000 bytes and 2 seconds. The suspend must report these 500
    // bytes and 0.5 seconds, not the totals of 1500 and 2.5.
    Run(500, 500);
    track([&](TransferLock& lock) {
        return std::make_unique<TransferSuspendEvent>(lock, transfer, status);
    });
    // Nothing new: an error sends no transfer request, an end event reports zeros.
    track([&](TransferLock& lock) {
        return std::make_unique<TransferFatalErrorEvent>(
            lock, transfer, status, TransferErrorData::Create(TransferError::Internal, "x"));
    });
    Run(0, 250);  // time alone counts as a delta
    track([&](TransferLock& lock) {
        return std::make_unique<TransferRetryableErrorEvent>(lock, transfer, status, nullptr);
    });
    status->SetState(TransferState::Completed);
    track([&](TransferLock& lock) {
        return std::make_unique<TransferCompleteEvent>(lock, transfer, status);
    });
    // Five events give four reports, since the fatal error found nothing new. The retryable error
    // reports the 0.25 seconds of the last run, and the completion sends zeros because the earlier
    // events have taken everything.
    EXPECT_EQ(transfers.PostBodies(),
              (std::vector<std::string>{
                  TransferPost("active", "1000", "2"), TransferPost("suspended", "500", "0.5"),
                  TransferPost("active", "0", "0.25"), TransferPost("completed", "0", "0")}));
    // The metrics are posted by all five events, whether or not a report goes with them.
    EXPECT_EQ(events.PostBodies().size(), 5u);
}

TEST_F(TransferEventsTest, CallEventsOnlyLog) {
    auto transfer = Transfer();
    {
        TransferLock lock(mutex);
        std::vector<std::unique_ptr<TransferEvent>> calls;
        // Without a failure text the logged result is true, with one it is false. The flag becomes
        // confirmSize; the form that takes a size has no flag, is logged with confirmSize true and
        // adds the size, 12, as actualSize.
        calls.push_back(std::make_unique<IsSubsetEvent>(lock, transfer, "/d", true));
        calls.push_back(std::make_unique<IsSubsetEvent>(lock, transfer, "/d", false,
                                                        std::string("missing a.txt")));
        calls.push_back(std::make_unique<IsSubsetEvent>(lock, transfer, "/d",
                                                        std::string("size of a.txt"), 12u));
        // The flag of this event is logged as ignoreHidden.
        calls.push_back(std::make_unique<IsSupersetEvent>(lock, transfer, "/d", true));
        calls.push_back(std::make_unique<IsSupersetEvent>(lock, transfer, "/d", false,
                                                          std::string("extra b.txt")));
        // The leading false is the logged result. The numbers are the allocated space, the
        // available space and the transfer size; as all three differ, swapped fields would show.
        calls.push_back(
            std::make_unique<CanTransferToEvent>(lock, transfer, false, "/d", 10, 20, 30));
        lock.unlock();
        // Tracked in the order of construction, and the expected log lines follow that order.
        for (const auto& call : calls) call->Track();
    }
    // These events stay local: neither node may receive a request.
    EXPECT_TRUE(events.Requests().empty());
    EXPECT_TRUE(transfers.Requests().empty());
    const std::string head = kStamp + "{\"event\":\"";
    const std::vector<std::string> expected = {
        head + R"(IsSubset",)" + kParams +
            R"(,"returned":"true","data":{"destPath":"\/d","confirmSize":"true"}})",
        head + R"(IsSubset",)" + kParams +
            R"(,"returned":"false","data":{"destPath":"\/d","confirmSize":"false","failure":"missing a.txt"}})",
        head + R"(IsSubset",)" + kParams +
            R"(,"returned":"false","data":{"destPath":"\/d","confirmSize":"true","failure":"size of a.txt","actualSize":"12"}})",
        head + R"(IsSuperset",)" + kParams +
            R"(,"returned":"true","data":{"destPath":"\/d","ignoreHidden":"true"}})",
        head + R"(IsSuperset",)" + kParams +
            R"(,"returned":"false","data":{"destPath":"\/d","ignoreHidden":"false","failure":"extra b.txt"}})",
        head + R"(CanTransferTo",)" + kParams +
            R"(,"returned":"false","data":{"destPath":"\/d","allocatedSpace":"10","availableSpace":"20","transferSize":"30"}})",
    };
    EXPECT_EQ(LogLines(), expected);
}

}  // namespace
}  // namespace qrn
