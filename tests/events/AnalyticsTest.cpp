/*
 * Checks the analytics path from request body to HTTP post. The first tests compare the exact JSON
 * of each request type. The fixture then sends single event works to a local test node and looks
 * at what arrived, how often it was tried and which status came back. The last tests use the
 * managers, which queue works on a thread pool: they check which host gets an event, that the null
 * manager runs nothing, and what a shutdown does with queued and running posts. Those rely on
 * waiting for the node to see a request before going on.
 */
#include <atomic>
#include <set>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/PlatformVersion.h"
#include "qrn/events/AnalyticsRequests.h"
#include "qrn/events/JsonHttpAnalyticsEventWork.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/testing/TestNode.h"

#include <gtest/gtest.h>

#include "EventsSupport.h"
#include "NarrowJson.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;

// The same identifiers reappear as literals in the expected bodies, so a change here has to be
// made there too.
TransferParams Params() {
    TransferParams params;
    params.transferId = "t-1";
    params.SetPartnerId("partner").SetPackageId("pkg").SetVersionId("1.0");
    return params;
}

// Goes the way a real body does: the request fills a tree, and the tree is then turned into text.
std::string Written(const OutputManifest& request) {
    ptree tree;
    request.Write(tree);
    return NarrowJson::ToString(tree);
}

// Ends right after the platform version with the object still open, so each case appends its own
// fields and the closing brace. The version differs between machines and may hold a slash, which
// the writer escapes, so it goes through JsonEscaped.
std::string Head() {
    return R"({"pid":"partner","pkgid":"pkg","vid":"1.0","qrnv":"1.3.5.4","osv":")" +
           testing::JsonEscaped(GlobalCachedPlatformVersion) + "\"";
}

TEST(AnalyticsRequestTest, EventBodies) {
    const TransferParams params = Params();
    // The values all differ, so a field written under another field's name would show in the body.
    NodeMetrics metrics;
    metrics.bytes = 2048;
    metrics.successBytes = 1024;
    metrics.firstByteTime = 1;
    metrics.requestTime = 1500;
    metrics.successTime = 12345;
    metrics.numRequests = 3;
    metrics.numErrors = 2;
    metrics.numConnectFailures = 1;
    metrics.numHttpServerErrors = 4;
    metrics.numConnectionsReset = 5;
    metrics.numDataMismatches = 6;
    metrics.numRequestTimeouts = 7;
    struct Case {
        const char* name;
        std::unique_ptr<OutputManifest> request;
        std::string body;
    };
    std::vector<Case> cases;
    cases.push_back({"simple", std::make_unique<SimpleEventAnalyticsRequest>(params, "numPauses"),
                     Head() + R"(,"metrics":{"numPauses":"1"},"dimensions":{}})" + "\n"});
    // An empty error text leaves the dimension out altogether instead of writing an empty one.
    cases.push_back({"error without text",
                     std::make_unique<ErrorAnalyticsRequest>(params, "numFatalErrors", ""),
                     Head() + R"(,"metrics":{"numFatalErrors":"1"},"dimensions":{}})" + "\n"});
    cases.push_back(
        {"error",
         std::make_unique<ErrorAnalyticsRequest>(params, "numFatalErrors", "error|10|Geofence|SE"),
         Head() +
             R"(,"metrics":{"numFatalErrors":"1"},"dimensions":{"error":"error|10|Geofence|SE"}})" +
             "\n"});
    // Times are kept in milliseconds and written in seconds: 1500 becomes 1.5. 12345 becomes
    // 12.345000000000001 because 17 significant digits are printed and 12.345 has no exact binary
    // form.
    cases.push_back(
        {"optimizer", std::make_unique<OptimizerAnalyticsRequest>(params, "n1", metrics),
         Head() +
             R"(,"metrics":{"bytes":"2048","successBytes":"1024","firstByteTime":"0.001",)"
             R"("requestTime":"1.5","successTime":"12.345000000000001","numRequests":"3",)"
             R"("numErrors":"2","numConnectFailures":"1","numHttpServerErrors":"4",)"
             R"("numConnectionsReset":"5","numDataMismatches":"6","numRequestTimeouts":"7"},)"
             R"("dimensions":{"cdn":"n1"}})" +
             "\n"});
    // A node without traffic still reports each metric, as zero, so the set of keys does not
    // depend on activity.
    cases.push_back(
        {"optimizer idle", std::make_unique<OptimizerAnalyticsRequest>(params, "n2", NodeMetrics()),
         Head() +
             R"(,"metrics":{"bytes":"0","successBytes":"0","firstByteTime":"0","requestTime":"0",)"
             R"("successTime":"0","numRequests":"0","numErrors":"0","numConnectFailures":"0",)"
             R"("numHttpServerErrors":"0","numConnectionsReset":"0","numDataMismatches":"0",)"
             R"("numRequestTimeouts":"0"},"dimensions":{"cdn":"n2"}})" +
             "\n"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Written(*c.request), c.body);
    }
}

TEST(AnalyticsRequestTest, TransferBodies) {
    const TransferParams params = Params();
    // Unlike the event bodies, this one carries the transfer identifier, and its fields sit at the
    // top level rather than under metrics and dimensions.
    const std::string head =
        R"({"pid":"partner","pkgid":"pkg","vid":"1.0","tid":"t-1","qrnv":"1.3.5.4","osv":")" +
        testing::JsonEscaped(GlobalCachedPlatformVersion) + "\"";
    struct Case {
        TransferState state;
        unsigned long bytes;
        unsigned long ms;
        std::string tail;
    };
    // Initializing, Transferring and Unknown are all reported as active. 5000000000 bytes does not
    // fit in 32 bits, so that row would expose a narrowed counter; 2500 ms is written as 2.5
    // seconds.
    const std::vector<Case> cases = {
        {TransferState::Transferring, 0, 0,
         R"("status":"active","transferBytes":"0","duration":"0"})"},
        {TransferState::Initializing, 7, 2500,
         R"("status":"active","transferBytes":"7","duration":"2.5"})"},
        {TransferState::Suspended, 1, 1,
         R"("status":"suspended","transferBytes":"1","duration":"0.001"})"},
        {TransferState::Completed, 5000000000ul, 12345,
         R"("status":"completed","transferBytes":"5000000000","duration":"12.345000000000001"})"},
        {TransferState::Canceled, 0, 0,
         R"("status":"canceled","transferBytes":"0","duration":"0"})"},
        {TransferState::Unknown, 0, 0, R"("status":"active","transferBytes":"0","duration":"0"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(Written(TransferAnalyticsRequest(params, c.state, c.bytes, c.ms)),
                  head + "," + c.tail + "\n");
    }
}

class AnalyticsPostTest : public ::testing::Test {
protected:
    // Returns a work that already holds one field and posts to the fixture's node. Callers may add
    // fields, and call Reset before Execute.
    std::shared_ptr<JsonHttpAnalyticsEventWork> Work(EventType type, std::uint64_t retries = 1) {
        auto work = JsonHttpAnalyticsEventWork::Create(type, node.Url(""), requests,
                                                       sessions.Create(), 5, 10, retries);
        work->event.put("a", "b");
        return work;
    }

    testing::TestNode node;
    http::DirectProxyFactory proxies;
    // Built from proxies, so it has to be declared after it; members are initialized in the order
    // of declaration.
    http::CurlRequestFactory requests{proxies};
    http::RoundRobinSessionFactory sessions;
};

TEST_F(AnalyticsPostTest, PostsTheEventAsJson) {
    auto work = Work(EventType::Transfer);
    // An empty tree node would normally be written as an empty string; the marker makes the writer
    // emit {} instead.
    work->event.put("dimensions", NarrowJson::EmptyObject);
    work->event.put("text", "\xC3\xA9/\xE2\x82\xAC");
    work->Reset();
    EXPECT_EQ(work->Execute().result, WorkResult::Success);
    const auto seen = node.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/");
    EXPECT_EQ(seen[0].headers.at("content-type"), "application/json");
    // Here the euro sign is sent as plain UTF-8 bytes, whereas Json::WritePtree writes it as an
    // escape. The slash is escaped by both.
    EXPECT_EQ(seen[0].body,
              "{\"a\":\"b\",\"dimensions\":{},\"text\":\"\xC3\xA9\\/\xE2\x82\xAC\"}\n");
}

TEST_F(AnalyticsPostTest, RetriesOnlyWhatMayGoAway) {
    struct Case {
        int status;
        std::uint64_t retries;
        WorkResult result;
        std::size_t attempts;
    };
    // Server errors are tried once plus the allowed retries: 500 with 3 retries makes 4 attempts.
    // A 404 or 400 would not change on a second try, so it ends after one attempt whatever the
    // allowance.
    const std::vector<Case> cases = {
        {200, 1, WorkResult::Success, 1},        {503, 1, WorkResult::RetryableError, 2},
        {500, 3, WorkResult::RetryableError, 4}, {503, 0, WorkResult::RetryableError, 1},
        {404, 1, WorkResult::Error, 1},          {400, 3, WorkResult::Error, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.retries);
        // The node is shared by all cases, so its record is cleared to let the count below cover
        // this case alone.
        node.ClearRequests();
        node.SetPostResponse(c.status, "");
        auto work = Work(EventType::TransferSummary, c.retries);
        // Twice: a reset restores the retry allowance.
        for (int run = 0; run < 2; ++run) {
            work->Reset();
            const WorkStatus status = work->Execute();
            EXPECT_EQ(status.result, c.result);
            EXPECT_EQ(status.data, nullptr);
        }
        // Two runs each use the full allowance, so 500 with 3 retries is seen 8 times. Without the
        // reset the second run would have no retries left and the sum would be lower.
        EXPECT_EQ(node.Requests().size(), 2 * c.attempts);
    }
}

TEST_F(AnalyticsPostTest, RetriesAFailedConnection) {
    // Taken while the node still runs, so that the post aims at a port which has just been closed.
    const std::string url = node.Url("");
    node.Stop();  // nothing listens on the port any more
    auto work = JsonHttpAnalyticsEventWork::Create(EventType::Transfer, url, requests,
                                                   sessions.Create(), 5, 10, 1);
    work->Reset();
    const WorkStatus status = work->Execute();
    EXPECT_EQ(status.result, WorkResult::RetryableError);
    // The retries are spent inside Execute. The result still names the kind of error, but the
    // status does not ask the caller for another round.
    EXPECT_FALSE(status.retry);
}

TEST_F(AnalyticsPostTest, UnwritableTreeFailsBeforeAnyRequest) {
    auto work = Work(EventType::Transfer);
    // Work has already given "a" the value "b", and this adds a child below it. JSON cannot
    // express both, so building the body fails, and as a plain error rather than a retryable one.
    work->event.put("a.b", "both a value and a child");
    work->Reset();
    const WorkStatus status = work->Execute();
    EXPECT_EQ(status.result, WorkResult::Error);
    EXPECT_EQ(status.data, nullptr);
    EXPECT_TRUE(node.Requests().empty());
}

TEST(AnalyticsManagerTest, RoutesByTypeOnItsPool) {
    testing::TestNode events;
    testing::TestNode transfers;
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    http::RoundRobinSessionFactory sessions;
    const auto host = [](const testing::TestNode& node) {
        return "127.0.0.1:" + std::to_string(node.Port());
    };
    {
        JsonHttpAnalyticsManager manager(requests, sessions, 5, 10, 1, host(events),
                                         host(transfers));
        EXPECT_EQ(manager.EventsUrl(), "http://" + host(events));
        // Only a pure TransferSummary goes to the transfers host; combined with another flag it
        // goes to the events host. In the bodies below Transfer is 1 and TransferSummary 32, so
        // their combination shows up as 33 on the events side.
        const std::vector<EventType> types = {EventType::TransferSummary, EventType::Transfer,
                                              EventType::Transfer | EventType::TransferSummary,
                                              EventType::TransferSummary | EventType::Notable};
        for (const EventType type : types) {
            auto work = manager.CreateEventWork(type);
            work->event.put("type", static_cast<int>(type));
            manager.TrackEventWork(work);
        }
        ptree copied;
        copied.put("type", "copy");
        // The tree is handed over without creating a work first, and it is routed by the same
        // rule.
        manager.CopyAndTrackEvent(EventType::TransferSummary, copied);
        // Four tracked works and one copy make five. The wait has to happen inside this block,
        // since destroying the manager drops posts that are still queued.
        ASSERT_TRUE(testing::WaitFor(
            [&] { return events.Requests().size() + transfers.Requests().size() >= 5; }));
    }
    // The pool threads finish in no fixed order, so the bodies are compared as multisets; these
    // still notice a body that arrives twice.
    std::multiset<std::string> eventBodies;
    for (const auto& body : events.PostBodies()) eventBodies.insert(body);
    std::multiset<std::string> transferBodies;
    for (const auto& body : transfers.PostBodies()) transferBodies.insert(body);
    EXPECT_EQ(eventBodies, (std::multiset<std::string>{"{\"type\":\"1\"}\n", "{\"type\":\"33\"}\n",
                                                       "{\"type\":\"48\"}\n"}));
    EXPECT_EQ(transferBodies,
              (std::multiset<std::string>{"{\"type\":\"32\"}\n", "{\"type\":\"copy\"}\n"}));
}

// An event work that counts its runs.
class CountingEventWork : public TrackEventWork {
public:
    CountingEventWork() : TrackEventWork(EventType::Transfer) {}
    void Describe(ptree& tree) const override { tree.put("name", "CountingEventWork"); }
    WorkStatus ExecuteTask() override {
        ++runs;
        return WorkStatus(WorkResult::Success);
    }
    // Atomic because a manager with a pool would run the work on another thread than the one that
    // reads the count.
    std::atomic<int> runs{0};
};

TEST(AnalyticsManagerTest, NullManagerDropsEverything) {
    auto work = std::make_shared<CountingEventWork>();
    {
        NullAnalyticsManager manager;
        // Callers get a usable work object rather than a null pointer, so they can fill its event
        // without checking which manager they have.
        ASSERT_NE(std::dynamic_pointer_cast<NullTrackEventWork>(
                      manager.CreateEventWork(EventType::Transfer)),
                  nullptr);
        work->event.put("a", "b");
        manager.TrackEventWork(work);
        // Dropped at once: not run, and not kept in a queue either.
        EXPECT_EQ(work.use_count(), 1);
        manager.CopyAndTrackEvent(EventType::TransferSummary, work->event);
    }
    // Not even while the manager went away.
    EXPECT_EQ(work->runs, 0);
}

TEST(AnalyticsManagerTest, DestroyingDropsQueuedPostsAndWaitsForRunningOnes) {
    testing::TestNode events;
    testing::FaultPlan slow;
    // Holds back each answer so that posts are still running when the manager goes away. Thirty
    // posts on three threads need ten rounds of 200 ms, about two seconds, which leaves plenty in
    // the queue.
    slow.headerDelay = std::chrono::milliseconds(200);
    events.SetFaultPlan(slow);
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    http::RoundRobinSessionFactory sessions;
    const std::string host = "127.0.0.1:" + std::to_string(events.Port());
    constexpr int kPosts = 30;
    {
        // No retries, so each work accounts for at most one request and the count can be compared
        // with kPosts.
        JsonHttpAnalyticsManager manager(requests, sessions, 5, 10, 0, host, host);
        for (int i = 0; i < kPosts; ++i) {
            auto work = manager.CreateEventWork(EventType::Transfer);
            work->event.put("i", i);
            manager.TrackEventWork(work);
        }
        // Makes sure at least one post is under way; otherwise the destructor might drop all of
        // them and the lower bound below would fail.
        ASSERT_TRUE(testing::WaitFor([&] { return !events.Requests().empty(); }));
    }
    // Each of the 3 threads finished the post it had; the rest were never sent.
    const std::size_t seen = events.Requests().size();
    EXPECT_GE(seen, 1u);
    EXPECT_LT(seen, static_cast<std::size_t>(kPosts));
}

// A stalled endpoint holds a shutdown for the grace, not for the post's own time-out, and a post
// cut off is not sent again.
TEST(AnalyticsManagerTest, AShutdownCutsOffAStalledPostAfterItsGrace) {
    testing::TestNode events;
    testing::FaultPlan stalled;
    stalled.headerDelay = std::chrono::seconds(30);
    events.SetFaultPlan(stalled);
    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    http::RoundRobinSessionFactory sessions;
    const std::string host = "127.0.0.1:" + std::to_string(events.Port());
    // Three retries are allowed on purpose: if a post that was cut off were sent again, the node
    // would see more than one request. The last argument is the grace, 200 ms against the 30 s
    // stall.
    JsonHttpAnalyticsManager manager(requests, sessions, 5, 30, 3, host, host,
                                     JsonHttpAnalyticsEventWork::kDefaultMaxResponseSize, "http",
                                     std::chrono::milliseconds(200));
    manager.CopyAndTrackEvent(EventType::Transfer, boost::property_tree::ptree());
    // The node lists a request before its delayed answer goes out, so the post is known to be
    // hanging when the shutdown begins.
    ASSERT_TRUE(testing::WaitFor([&] { return !events.Requests().empty(); }));
    // Started only now, so the measured time covers the shutdown alone and not the wait for the
    // request.
    const auto start = std::chrono::steady_clock::now();
    manager.Shutdown();
    // Far below the 30 s the endpoint stalls and the post would wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(events.Requests().size(), 1u);
    events.Stop();
}

}  // namespace
}  // namespace qrn
