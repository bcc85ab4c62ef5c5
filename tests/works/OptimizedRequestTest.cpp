/*
 * Tests one chunk download at two levels: first how request parameters turn into a URL, HTTP
 * settings and a shrinking list of candidate nodes, then complete chunk requests against local
 * test nodes. In the second part a transfer is made first, because the chunk reports into its
 * progress; the chunk is then mapped into a preallocated file and handed to the work. Fault plans
 * set on the nodes decide how an attempt ends. Afterwards the tests compare the status, the
 * transfer's counters, the requests the nodes saw and the bytes in the map.
 */
#include <thread>

#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SharedFile.h"
#include "qrn/manifest/NodeManifest.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "WorksFixture.h"
#include "detail/HttpTransferStatusData.h"
#include "detail/OptimizedRequestChunkWork.h"
#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"

namespace qrn {
namespace {

using namespace qrn::testing;

// The ids and the default version become the URL segments pa/pk/2.0. Serve registers the file
// under the same segments, so the two have to change together.
TransferParams MakeParams(const std::string& dest, const std::string& version = "2.0") {
    TransferParams params;
    params.SetPartnerId("pa").SetPackageId("pk").SetVersionId(version);
    params.transferId = "T1";
    params.destPath = dest;
    return params;
}

// The package id is not part of a case, as the loop fixes it to "pk". An expected URL must start
// with "http", since the https check replaces its first four characters.
struct UrlCase {
    std::string partner;
    std::string version;
    std::string filePath;
    std::string expected;
};

// Slashes inside the file path stay separators while leading ones are dropped, so "//lead.bin"
// ends as "/lead.bin". Letters, digits and "-._~" pass unchanged. Other characters are encoded
// byte by byte, so a two-byte UTF-8 letter becomes two escapes, %C3%A9. An empty version keeps its
// place as an empty segment, which gives "pk//f.bin".
TEST(OptimizedRequestParamsTest, BuildsAndEncodesChunkUrls) {
    const std::vector<UrlCase> cases = {
        {"pa", "2.0", "data/app.bin", "http://h:81/packages/pa/pk/2.0/data/app.bin"},
        {"pa", "2.0", "/a b/c.bin", "http://h:81/packages/pa/pk/2.0/a%20b/c.bin"},
        {"pa", "2.0", "//lead.bin", "http://h:81/packages/pa/pk/2.0/lead.bin"},
        {"pa", "", "f.bin", "http://h:81/packages/pa/pk//f.bin"},
        {"p a", "1", "\xC3\xA9t\xC3\xA9.txt", "http://h:81/packages/p%20a/pk/1/%C3%A9t%C3%A9.txt"},
        {"pa", "1", "x+y#z?&=%.bin", "http://h:81/packages/pa/pk/1/x%2By%23z%3F%26%3D%25.bin"},
        {"pa", "1", "keep-._~/Az09", "http://h:81/packages/pa/pk/1/keep-._~/Az09"},
        {"pa", "1", "q\"<>\\^`{|}!*'();:@$,[]",
         "http://h:81/packages/pa/pk/1/"
         "q%22%3C%3E%5C%5E%60%7B%7C%7D%21%2A%27%28%29%3B%3A%40%24%2C%5B%5D"},
    };
    auto nodes = std::make_shared<TestNodeList>(std::vector<std::string>{"h:81"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filePath);
        TransferParams params;
        params.SetPartnerId(c.partner).SetPackageId("pk").SetVersionId(c.version);
        // The chunk covers bytes 10 to 19, yet no expected URL shows it: the URL names the whole
        // file, and the bounds travel as a range.
        auto chunk = TransferSharedMapData::Create(TransferSharedFileData::Create(c.filePath, 100),
                                                   10, 19, 0, std::make_shared<CountingProgress>());
        OptimizedRequestParams request(nodes, params, chunk);
        // Without a selected node there is no host to build the URL from, so ToUrl throws. This
        // has to be checked before the assignment below.
        EXPECT_THROW(request.ToUrl(), std::invalid_argument);
        request.selectedNode = nodes->Nodes().front();
        EXPECT_EQ(request.ToUrl(), c.expected);
        // The same URL over https, when the nodes are asked so.
        OptimizedRequestParams secure(nodes, params, chunk, "https");
        secure.selectedNode = nodes->Nodes().front();
        EXPECT_EQ(secure.ToUrl(), "https" + c.expected.substr(4));
    }
}

// The four limits get different values (3, 11, 500, 7), so two fields swapped on the way into the
// HTTP parameters would be noticed.
TEST(OptimizedRequestParamsTest, HttpParamsCarryTheRangeAndLimits) {
    auto nodes = std::make_shared<TestNodeList>(std::vector<std::string>{"h"});
    auto chunk = TransferSharedMapData::Create(TransferSharedFileData::Create("f", 100), 10, 19, 0,
                                               std::make_shared<CountingProgress>());
    OptimizedRequestParams request(nodes, MakeParams("/d"), chunk);
    EXPECT_EQ(request.candidates.size(), 1u);
    // Both bounds are inclusive: 10 to 19 makes 19 - 10 + 1 = 10 bytes.
    EXPECT_EQ(request.ChunkSize(), 10u);
    request.selectedNode = nodes->Nodes().front();
    request.connectTimeout = 3;
    request.timeout = 11;
    request.lowSpeedLimit = 500;
    request.lowSpeedTime = 7;
    TransferHttpWriter writer(chunk);
    const http::Params params = request.ToHttpParams(writer);
    EXPECT_EQ(params.url, "http://h/packages/pa/pk/2.0/f");
    EXPECT_EQ(params.method, http::Params::kGet);
    // The bounds are handed on unchanged, because an HTTP byte range includes its last byte as
    // well.
    EXPECT_EQ(params.rangeStart, 10u);
    EXPECT_EQ(params.rangeEnd, 19u);
    EXPECT_EQ(params.connectTimeout, 3);
    EXPECT_EQ(params.timeout, 11);
    EXPECT_EQ(params.lowSpeedLimit, 500);
    EXPECT_EQ(params.lowSpeedTime, 7);
    // Comparing addresses shows that the parameters refer to this very writer and not to a copy,
    // so the writer has to outlive them.
    EXPECT_EQ(&params.writeCallback.get(), &writer);
}

// Traced with nodes A and B: cycling away from B leaves [A], and cycling away from A would leave
// nothing, so the full list [A, B] comes back. Without the refill a further attempt would have no
// node to choose from.
TEST(OptimizedRequestParamsTest, CyclingRefillsTheCandidatesWhenEmpty) {
    auto nodes = std::make_shared<TestNodeList>(std::vector<std::string>{"A", "B"});
    auto chunk = TransferSharedMapData::Create(TransferSharedFileData::Create("f", 100), 0, 9, 0,
                                               std::make_shared<CountingProgress>());
    OptimizedRequestParams request(nodes, MakeParams("/d"), chunk);
    // The second node goes first, which shows that the removal follows the selected node and not
    // the position in the list.
    request.selectedNode = nodes->Nodes()[1];
    request.CycleCurrentNode();
    ASSERT_EQ(request.candidates.size(), 1u);
    EXPECT_EQ(request.candidates[0], nodes->Nodes()[0]);
    request.selectedNode = nodes->Nodes()[0];
    request.CycleCurrentNode();
    // The refilled list again contains the node that was just cycled away, in the order of the
    // node list.
    EXPECT_EQ(request.candidates, nodes->Nodes());
}

// Chunk requests against real nodes, into a real map of a preallocated file.
class OptimizedRequestChunkWorkTest : public ::testing::Test {
protected:
    // Used for the served content as well as for the size of the file on disk, so the upper bound
    // given to MapChunk can be 4095 at most.
    static constexpr std::uint64_t kFileSize = 4096;

    // GoogleTest builds a new fixture object for each test, so request counts start at zero and a
    // fault plan set in one test cannot reach the next.
    void SetUp() override {
        content_ = RandomBytes(kFileSize, 7);
        for (auto& node : nodes_) node = std::make_unique<TestNode>();
    }

    // A node that is started but not passed through here answers 404 for the file, which one of
    // the tests below relies on.
    void Serve(TestNode& node) { node.AddFile("/packages/pa/pk/2.0/dir/file.bin", content_); }

    // The fixture keeps ownership of the nodes. Their order in the argument is also their order in
    // the transfer's node list, which matters where a test picks a node by index.
    std::shared_ptr<TestTransfer> MakeTransfer(std::vector<const TestNode*> nodes) {
        auto transfer =
            std::make_shared<TestTransfer>(MakeParams(dir_.Path()), env_.Behavior(), KeepDelivered);
        transfer->SetNodes(std::make_shared<TestNodeList>(nodes));
        return transfer;
    }

    // The chunk [lower, upper] of the file, mapped.
    std::shared_ptr<TransferSharedMapData> MapChunk(const std::shared_ptr<TestTransfer>& transfer,
                                                    std::uint64_t lower, std::uint64_t upper) {
        auto fileData = TransferSharedFileData::Create("dir/file.bin", kFileSize);
        fileData->file = env_.filesystem.OpenSharedFile(
            dir_.Path(), fileData->path, file::OpenType::OpenOrCreate, true, 0, kFileSize - 1);
        // The file gets its full length before it is mapped, because mapped memory beyond the end
        // of a file cannot be used.
        fileData->file->Allocate(kFileSize);
        // The expected checksum covers just the chunk's own bytes. For the bounds 1000 and 2999
        // that is substr(1000, 2000).
        auto chunk = TransferSharedMapData::Create(
            fileData, lower, upper, ReferenceCrc32(content_.substr(lower, upper - lower + 1)),
            transfer->Progress());
        // The map begins at the chunk's lower bound, so its first byte corresponds to
        // content_[lower] and not to the start of the file.
        chunk->map = fileData->file->CreateMemoryMap(lower, upper);
        return chunk;
    }

    // Which node of nodes_ received a request since the counts were taken.
    int NewlyAsked(std::vector<std::size_t>& counts) {
        // Stays -1 if no request arrived. The caller puts the result into a set, where -1 would
        // show up as an unexpected member.
        int asked = -1;
        for (std::size_t i = 0; i < nodes_.size(); ++i) {
            const std::size_t now = nodes_[i]->Requests().size();
            // Several new requests to the same node still count as one node asked. Storing the new
            // count below makes the next call see just what came after this one.
            if (now != counts[i]) {
                EXPECT_EQ(asked, -1) << "two nodes asked in one attempt";
                asked = static_cast<int>(i);
                counts[i] = now;
            }
        }
        return asked;
    }

    // Members are destroyed in reverse order: the nodes go first and the directory with the files
    // goes last.
    TempDir dir_;
    WorksEnvironment env_;
    std::string content_;
    // The pointers are null until SetUp has run.
    std::array<std::unique_ptr<TestNode>, 3> nodes_;
};

TEST_F(OptimizedRequestChunkWorkTest, WritesTheChunkAndCountsItsBytes) {
    Serve(*nodes_[0]);
    auto transfer = MakeTransfer({nodes_[0].get()});
    // Bounds in the middle of the file show up offset mistakes that a chunk starting at zero would
    // hide. 1000 to 2999 inclusive is 2000 bytes.
    auto chunk = MapChunk(transfer, 1000, 2999);
    auto work = OptimizedRequestChunkWork::Create(transfer, chunk, 0);
    const WorkStatus status = work->Execute();
    ASSERT_EQ(status.result, WorkResult::Success);
    auto data = std::dynamic_pointer_cast<HttpTransferStatusData>(status.data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Hostname(), "127.0.0.1:" + std::to_string(nodes_[0]->Port()));
    EXPECT_EQ(chunk->fileProgressBytes, 2000u);
    // With one clean attempt, progress and transferred bytes agree. They part when bytes have to
    // be fetched again.
    EXPECT_EQ(transfer->Counters().Progress(), 2000u);
    EXPECT_EQ(transfer->Counters().Transferred(), 2000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk->map->ReadAll()), 2000),
              content_.substr(1000, 2000));
    const auto requests = nodes_[0]->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/packages/pa/pk/2.0/dir/file.bin");
    EXPECT_EQ(requests[0].range, "bytes=1000-2999");
    EXPECT_EQ(nodes_[0]->Requests().size(), 1u);
}

// Each failed attempt takes its node off the candidates, so three attempts reach three different
// nodes. The fourth attempt finds the list refilled, and the second round repeats the pattern.
TEST_F(OptimizedRequestChunkWorkTest, FailingNodesAreTriedInTurnThenTheListStartsAgain) {
    FaultPlan unavailable;
    unavailable.status = 503;
    for (auto& node : nodes_) node->SetFaultPlan(unavailable);
    auto transfer = MakeTransfer({nodes_[0].get(), nodes_[1].get(), nodes_[2].get()});
    auto work = OptimizedRequestChunkWork::Create(transfer, MapChunk(transfer, 0, 1023), 2);
    std::vector<std::size_t> counts(3, 0);
    for (int round = 0; round < 2; ++round) {
        // A set leaves open which node is asked first, as that is the optimizer's choice. A node
        // asked twice in a round would leave the set one member short.
        std::set<int> asked;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // ExecuteTask makes a single attempt, without the retry loop of Execute, so the node
            // asked can be read after each one.
            const WorkStatus status = work->ExecuteTask();
            EXPECT_EQ(status.result, WorkResult::RetryableError);
            auto data = std::dynamic_pointer_cast<HttpTransferStatusData>(status.data);
            ASSERT_TRUE(data);
            EXPECT_EQ(data->ToTransferError(), TransferError::ConnectionFailed);
            asked.insert(NewlyAsked(counts));
        }
        EXPECT_EQ(asked, (std::set<int>{0, 1, 2})) << "round " << round;
    }
    // Through Execute the retries run out and the failure stays retryable.
    work->Reset();
    const WorkStatus status = work->Execute();
    EXPECT_EQ(status.result, WorkResult::RetryableError);
    // The result tells the kind of failure, while the retry flag tells whether this work will run
    // again. After its last retry the two differ.
    EXPECT_FALSE(status.retry);
}

TEST_F(OptimizedRequestChunkWorkTest, ANodeWithoutTheFileIsLeftForAnotherNode) {
    Serve(*nodes_[1]);
    auto transfer = MakeTransfer({nodes_[0].get(), nodes_[1].get()});
    // The serving node already has a history, so the optimizer explores the other one first.
    http::Status fast(http::State::Succeeded, 4096);
    fast.requestTimeMs = 10;
    fast.firstByteTimeMs = 1;
    for (int i = 0; i < 3; ++i)
        env_.optimizer->GetStats(transfer->Nodes()->Nodes()[1])->AddRequest(fast);

    auto chunk = MapChunk(transfer, 0, kFileSize - 1);
    auto work = OptimizedRequestChunkWork::Create(transfer, chunk, 0);
    // Running the first attempt alone lets its 404 be examined before Execute carries on with the
    // same work.
    const WorkStatus first = work->ExecuteTask();
    EXPECT_EQ(first.result, WorkResult::RetryableError);
    auto data = std::dynamic_pointer_cast<HttpTransferStatusData>(first.data);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->Status().httpResponseCode, 404);
    EXPECT_EQ(data->ToTransferError(), TransferError::PackageUnavailable);
    ASSERT_EQ(nodes_[0]->Requests().size(), 1u);

    // The node that answered 404 is no longer a candidate, so the other one is asked. One attempt
    // is enough here, which is why a work created with zero retries can still succeed.
    const WorkStatus second = work->Execute();
    EXPECT_EQ(second.result, WorkResult::Success);
    EXPECT_EQ(nodes_[1]->Requests().size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk->map->ReadAll()), kFileSize),
              content_);
    // The 404 attempt's bytes (none) and the successful attempt's are counted once.
    EXPECT_EQ(transfer->Counters().Progress(), kFileSize);
}

// The work is created with zero retries. If an exploration that timed out counted as a retry, the
// first one would already end the work in failure.
TEST_F(OptimizedRequestChunkWorkTest, ExplorationTimeOutsDoNotUseUpRetries) {
    env_.config.explorationRequestTimeoutMin = 1;
    // Has to follow the change of the setting and precede the transfer, so that the requests below
    // run with the short exploration limit.
    env_.ResetOptimizer();
    FaultPlan slow;
    // The delay lies above the exploration limit of one second but within the normal limits, so
    // the same slow answer fails an exploring request and passes a normal one.
    slow.headerDelay = std::chrono::milliseconds(1600);
    for (auto& node : nodes_) {
        node->SetFaultPlan(slow);
        Serve(*node);
    }
    auto transfer = MakeTransfer({nodes_[0].get(), nodes_[1].get(), nodes_[2].get()});
    auto work = OptimizedRequestChunkWork::Create(transfer, MapChunk(transfer, 0, 1023), 0);
    // Two explorations time out; the last candidate gets normal limits and succeeds, although
    // the work may not retry at all.
    const WorkStatus status = work->Execute();
    EXPECT_EQ(status.result, WorkResult::Success);
    std::size_t total = 0;
    for (auto& node : nodes_) total += node->Requests().size();
    // One request for each node: two that timed out and one that delivered the 1024 bytes.
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(transfer->Counters().Progress(), 1024u);
}

TEST_F(OptimizedRequestChunkWorkTest, InterruptedBeforeTheRequestLeavesTheCandidates) {
    Serve(*nodes_[0]);
    auto transfer = MakeTransfer({nodes_[0].get(), nodes_[1].get()});
    auto work = OptimizedRequestChunkWork::Create(transfer, MapChunk(transfer, 0, 1023), 3);
    // The flag stays set after Execute has returned, which is why the direct call of ExecuteTask
    // below is interrupted too.
    work->Interrupt();
    EXPECT_EQ(work->Execute().result, WorkResult::Interrupted);
    // Also when the task itself finds the flag before its request runs.
    EXPECT_EQ(work->ExecuteTask().result, WorkResult::Interrupted);
    // An attempt that never reached a node says nothing about that node, so neither one is taken
    // off the candidates.
    EXPECT_EQ(work->Params().candidates.size(), 2u);
    EXPECT_TRUE(nodes_[0]->Requests().empty());
    EXPECT_TRUE(nodes_[1]->Requests().empty());
}

TEST_F(OptimizedRequestChunkWorkTest, InterruptedDuringTheRequest) {
    FaultPlan stuck;
    // Far longer than the test should take, so the request ends through the interruption and not
    // through an answer.
    stuck.headerDelay = std::chrono::seconds(60);
    nodes_[0]->SetFaultPlan(stuck);
    Serve(*nodes_[0]);
    auto transfer = MakeTransfer({nodes_[0].get()});
    auto chunk = MapChunk(transfer, 0, 1023);
    auto work = OptimizedRequestChunkWork::Create(transfer, chunk, 3);
    // Starts as Error, so the check below cannot pass unless the thread has stored its own result.
    WorkStatus status(WorkResult::Error);
    std::thread runner([&] { status = work->Execute(); });
    while (nodes_[0]->Connections() == 0) std::this_thread::yield();
    // Called once the node has seen a connection. Any earlier, and this could become the case of
    // the test above, where no request is running yet.
    work->Interrupt();
    // The thread writes status through a reference, so it may be read only after the join.
    runner.join();
    EXPECT_EQ(status.result, WorkResult::Interrupted);
    EXPECT_EQ(work->Params().candidates.size(), 1u);
    EXPECT_EQ(transfer->Counters().Progress(), 0u);
    nodes_[0]->Stop();
}

}  // namespace
}  // namespace qrn
