/*
 * Transfers single small files from test nodes to a local directory and checks the outcome from
 * several sides: the byte ranges the nodes were asked for, the bytes on disk and the transfer's
 * counters. Most tests build a package, set any node faults, serve it, run the file work to its
 * end and then compare. The last two tests skip the nodes and call the chunk mapping work and its
 * wait calculation directly. Node statistics sit in the environment's optimizer rather than in a
 * transfer, so tests that depend on which node is tried first must set them up before the run.
 */
#include <algorithm>

#include "qrn/events/TransferStatusData.h"
#include "qrn/file/SequentialWriteCache.h"
#include "qrn/file/SharedFile.h"
#include "qrn/manifest/NodeListManifest.h"

#include <gtest/gtest.h>

#include "TransferTestBase.h"
#include "detail/ChunkTransferWorks.h"
#include "detail/FileTransferWorks.h"
#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"
#include "detail/VerifyChunkWork.h"

namespace qrn {
namespace {

using namespace qrn::testing;

class ChunkWorksTest : public TransferTestBase {
protected:
    // One file, transferred by its file work.
    RunOutcome TransferFile(const std::shared_ptr<TestPackage>& package, std::size_t nodeCount,
                            std::shared_ptr<TestTransfer>* transferOut = nullptr) {
        // The transfer is handed out before it runs, so a caller can read its counters even when
        // the run fails. The package must already hold a file, since the first one is taken
        // without a check.
        auto transfer = MakeTransfer(package, nodeCount);
        if (transferOut) *transferOut = transfer;
        return transfer->Run(TransferSingleFileWork::Create(transfer, package->Files().front()));
    }

    // Gives the second node a history of fast successes, so that the first one, with none,
    // is explored first.
    void ExploreFirstNodeFirst(const std::shared_ptr<TestTransfer>& transfer) {
        // Three successes of 4096 bytes in 10 ms are recorded for the node at index 1. The
        // transfer needs at least two nodes, as the index is not checked, and the call must come
        // before Run to affect the choice of node.
        http::Status fast(http::State::Succeeded, 4096);
        fast.requestTimeMs = 10;
        for (int i = 0; i < 3; ++i) {
            env.optimizer->GetStats(transfer->Nodes()->Nodes()[1])->AddRequest(fast);
        }
    }

    // Matches package pa, pk, 1 and a file named f.bin. A test that uses another file name has to
    // build its own URL, or RangesOf would look up the wrong one.
    static constexpr const char* kUrl = "/packages/pa/pk/1/f.bin";
};

TEST_F(ChunkWorksTest, ChunksFollowTheManifestRanges) {
    // Ten bytes in chunks of 4 give 0-3, 4-7 and a short last chunk 8-9. Range ends are inclusive.
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", "0123456789", 4);
    ServeFiles(*package, *nodes[0]);
    std::shared_ptr<TestTransfer> transfer;
    const RunOutcome outcome = TransferFile(package, 1, &transfer);
    // An ASSERT rather than an EXPECT, because the status is dereferenced on the next line.
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    // Sorting makes the check independent of the order in which the chunks were requested. The
    // sort is by text, not by number, so expected lists must be written in text order.
    auto ranges = RangesOf(0, kUrl);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-3", "bytes=4-7", "bytes=8-9"}));
    EXPECT_EQ(dest.Read("f.bin"), "0123456789");
    EXPECT_EQ(transfer->Counters().Progress(), 10u);
    EXPECT_EQ(transfer->Counters().Verified(), 10u);
    EXPECT_EQ(transfer->Counters().Transferred(), 10u);
    EXPECT_EQ(transfer->ClosedFiles(), std::vector<std::string>{"f.bin"});
}

TEST_F(ChunkWorksTest, ChunksAlreadyOnDiskAreNotRequested) {
    // 5137 bytes in chunks of 1024 make five full chunks and a last one of 17 bytes, 5120-5136.
    const std::string content = RandomBytes(5 * 1024 + 17, 3);
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", content, 1024);
    ServeFiles(*package, *nodes[0]);
    // The whole file, then a file whose second and last chunks are damaged.
    struct Case {
        std::string onDisk;
        std::vector<std::string> requested;
    };
    std::string damaged = content;
    // Offset 1500 falls in the second chunk, 1024-2047, and the last offset, 5136, in the short
    // one. One changed bit in each leaves the file's size as it was, so the damage shows only in
    // the content.
    damaged[1500] ^= 0x01;
    damaged[content.size() - 1] ^= 0x80;
    const std::vector<Case> cases = {
        {content, {}},
        {damaged, {"bytes=1024-2047", "bytes=5120-5136"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.size());
        // Both cases use the same node, so its record of requests is emptied for the ranges below
        // to belong to this case alone.
        nodes[0]->ClearRequests();
        dest.Write("f.bin", c.onDisk);
        std::shared_ptr<TestTransfer> transfer;
        const RunOutcome outcome = TransferFile(package, 1, &transfer);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status->result, WorkResult::Success);
        auto ranges = RangesOf(0, kUrl);
        std::sort(ranges.begin(), ranges.end());
        EXPECT_EQ(ranges, c.requested);
        EXPECT_EQ(dest.Read("f.bin"), content);
        // Progress and verified bytes include chunks found on disk, while transferred bytes count
        // just what came from the node: 0 for the intact file, 1024 + 17 = 1041 for the damaged
        // one. A peak equal to the size shows that a damaged chunk was not counted twice.
        EXPECT_EQ(transfer->Counters().Progress(), content.size());
        EXPECT_EQ(transfer->Counters().Verified(), content.size());
        EXPECT_EQ(transfer->Counters().PeakProgress(), content.size());
        EXPECT_EQ(transfer->Counters().Transferred(), c.requested.empty() ? 0u : 1024u + 17u);
    }
}

TEST_F(ChunkWorksTest, ACorruptingNodeIsCaughtAndTheChunkFetchedElsewhere) {
    const std::string content = RandomBytes(3000, 5);
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", content, 4096);
    // The 3000 bytes fit in one chunk, so the flipped byte at 1234 spoils the whole download and
    // the second node must deliver 0-2999 again.
    FaultPlan corrupt;
    corrupt.flipByteAt = 1234;
    nodes[0]->SetFaultPlan(corrupt);
    ServeFiles(*package, *nodes[0]);
    ServeFiles(*package, *nodes[1]);
    auto transfer = MakeTransfer(package, 2);
    // The good node has a history, so the corrupting one is explored first.
    ExploreFirstNodeFirst(transfer);
    // TransferFile is not used here, because the node history has to be added between making the
    // transfer and running it.
    const RunOutcome outcome =
        transfer->Run(TransferSingleFileWork::Create(transfer, package->Files()[0]));
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    EXPECT_EQ(RangesOf(0, kUrl), std::vector<std::string>{"bytes=0-2999"});
    EXPECT_EQ(RangesOf(1, kUrl), std::vector<std::string>{"bytes=0-2999"});
    EXPECT_EQ(dest.Read("f.bin"), content);
    EXPECT_EQ(transfer->Counters().Progress(), content.size());
    EXPECT_EQ(transfer->Counters().Verified(), content.size());
    // The bad download must be taken back from progress before the good one is added, or the peak
    // would pass 3000. Transferred bytes are not taken back and end at 6000. The underflow check
    // catches bytes being given back more than once.
    EXPECT_LE(transfer->Counters().PeakProgress(), content.size());
    EXPECT_EQ(transfer->Counters().Transferred(), 2 * content.size());
    EXPECT_FALSE(transfer->Counters().Underflowed());
}

// A node that answers a chunk request with more than its range (the whole file with 200, or
// bytes past the range) is cut off at the range's length; the chunk comes from another node.
TEST_F(ChunkWorksTest, ANodeAnsweringMoreThanTheRangeCostsNoMoreThanTheRange) {
    FaultPlan whole;
    whole.ignoreRange = true;
    FaultPlan extra;
    extra.extraBodyBytes = 100000;
    // Without a declared length, the excess cannot be read from the reply's headers and shows up
    // only as the body arrives.
    FaultPlan wholeUndeclared = whole;
    wholeUndeclared.noContentLength = true;
    const std::vector<std::pair<const char*, FaultPlan>> plans = {
        {"200 with the whole file", whole},
        {"bytes past the range", extra},
        {"whole file without a length", wholeUndeclared}};
    // Numbers the files f0.bin, f1.bin and f2.bin. With one shared name, a later case would find
    // the finished file on disk and request nothing, and the request counts per URL would mix the
    // cases.
    int n = 0;
    for (const auto& [name, plan] : plans) {
        SCOPED_TRACE(name);
        const std::string content = RandomBytes(12000, 7);
        auto package = std::make_shared<TestPackage>("pa", "pk", "1");
        package->Add("f" + std::to_string(n++) + ".bin", content, 4096);
        nodes[0]->SetFaultPlan(plan);
        ServeFiles(*package, *nodes[0]);
        ServeFiles(*package, *nodes[1]);
        // No history of the earlier cases: each case's hostile node gets its first chance.
        env.ResetOptimizer();
        auto transfer = MakeTransfer(package, 2);
        // The good node has a history, so the hostile one is explored first.
        ExploreFirstNodeFirst(transfer);
        const RunOutcome outcome =
            transfer->Run(TransferSingleFileWork::Create(transfer, package->Files()[0]));
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(outcome.status->result, WorkResult::Success);
        EXPECT_EQ(dest.Read(package->Files()[0]->Path()), content);
        // No request brought more than its range.
        const std::string url = "/packages/pa/pk/1/" + package->Files()[0]->Path();
        // At least one request must have reached the faulty node, otherwise the case would pass
        // without testing the fault.
        const std::size_t hostile = RangesOf(0, url).size();
        EXPECT_GE(hostile, 1u);
        // The 12000 bytes make three chunks. With one request to the faulty node and three to the
        // good one, the limit is 4 * 4096 = 16384; accepting the whole file once would already
        // bring 12000 + 12000 = 24000.
        EXPECT_LE(transfer->Counters().Transferred(), (hostile + RangesOf(1, url).size()) * 4096);
        nodes[0]->SetFaultPlan(FaultPlan());
    }
}

TEST_F(ChunkWorksTest, ZeroChunksOfAFreshFileAreNeverRequested) {
    // 8292 bytes in three chunks: zeros at 0-4095, random bytes at 4096-8191 and 100 zeros at
    // 8192-8291. The short tail covers a zero chunk below the full chunk size.
    const std::string content =
        std::string(4096, '\0') + RandomBytes(4096, 5) + std::string(100, '\0');
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", content, 4096);
    ServeFiles(*package, *nodes[0]);
    std::shared_ptr<TestTransfer> transfer;
    const RunOutcome outcome = TransferFile(package, 1, &transfer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    EXPECT_EQ(RangesOf(0, kUrl), std::vector<std::string>{"bytes=4096-8191"});
    EXPECT_EQ(dest.Read("f.bin"), content);
    // The zero chunks count as verified too, although no node sent them.
    EXPECT_EQ(transfer->Counters().Verified(), content.size());
}

TEST_F(ChunkWorksTest, ZeroChunksOfAReusedFileAreCheckedOnDisk) {
    const std::string content =
        std::string(4096, '\0') + RandomBytes(4096, 5) + std::string(100, '\0');
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", content, 4096);
    ServeFiles(*package, *nodes[0]);
    // A file of the full size already there, whose bytes are not the zeros the manifest names
    // for the first and the last chunk (and right for the middle one).
    std::string onDisk = content;
    // The whole first chunk is overwritten, but just one byte of the last, so a check that looked
    // at part of the tail could miss it. The size stays equal, which means old bytes would survive
    // if the zero chunks were taken for granted as in a fresh file.
    std::fill(onDisk.begin(), onDisk.begin() + 4096, 'x');
    onDisk[onDisk.size() - 1] = 'y';
    dest.Write("f.bin", onDisk);
    std::shared_ptr<TestTransfer> transfer;
    const RunOutcome outcome = TransferFile(package, 1, &transfer);
    ASSERT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.status->result, WorkResult::Success);
    auto ranges = RangesOf(0, kUrl);
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-4095", "bytes=8192-8291"}));
    EXPECT_EQ(dest.Read("f.bin"), content);
    EXPECT_EQ(transfer->Counters().Verified(), content.size());
}

TEST_F(ChunkWorksTest, AChunkThatNeverVerifiesEndsInARetryableMismatch) {
    // Set before the transfer is made. With a single node there is no other source, so the same
    // corrupt node serves the first attempt and both retries.
    env.config.chunkRetries = 2;
    const std::string content = RandomBytes(2048, 9);
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", content, 2048);
    FaultPlan corrupt;
    corrupt.flipByteAt = 0;
    nodes[0]->SetFaultPlan(corrupt);
    ServeFiles(*package, *nodes[0]);
    std::shared_ptr<TestTransfer> transfer;
    const RunOutcome outcome = TransferFile(package, 1, &transfer);
    EXPECT_FALSE(outcome.completed);
    // A run that did not complete must still carry a status; the ASSERTs here and below guard the
    // pointers used next.
    ASSERT_TRUE(outcome.status);
    auto data = std::dynamic_pointer_cast<ChecksumStatusData>(outcome.status->data);
    ASSERT_TRUE(data);
    // The body has the right length and a wrong byte, yet the checksum failure maps to
    // SizeMismatch.
    EXPECT_EQ(data->ToTransferError(), TransferError::SizeMismatch);
    // The reported checksum is that of the bytes received, not the manifest's. The fault inverts
    // all bits of the first byte, and the chunk spans the whole file, so the CRC of that altered
    // content is expected.
    EXPECT_EQ(data->ActualChecksum(),
              ReferenceCrc32(std::string(1, content[0] ^ '\xFF') + content.substr(1)));
    // Download and check ran 1 + chunkRetries times; every failed attempt gave its bytes back.
    EXPECT_EQ(RangesOf(0, kUrl).size(), 3u);
    EXPECT_EQ(transfer->Counters().Progress(), 0u);
    EXPECT_EQ(transfer->Counters().Verified(), 0u);
    EXPECT_EQ(transfer->Counters().Transferred(), 3 * content.size());
    EXPECT_LE(transfer->Counters().PeakProgress(), content.size());
}

TEST_F(ChunkWorksTest, AChunkReachingPastTheEndOfAFileIsWrittenThroughTheCache) {
    auto package = std::make_shared<TestPackage>("pa", "pk", "1");
    package->Add("f.bin", std::string(300, 'p'), 100);
    auto transfer = MakeTransfer(package, 1);
    dest.Write("f.bin", std::string(100, 'a'));  // not preallocated: it ends at byte 99
    // The transfer data says 300 bytes while the file on disk has 100. That gap is what lets a
    // chunk lie past the end.
    auto fileData = TransferSharedFileData::Create("f.bin", 300);
    fileData->file =
        env.filesystem.OpenSharedFile(dest.Path(), "f.bin", file::OpenType::OpenExisting, true);
    struct Case {
        // Both bounds are inclusive: 0-99 is exactly the 100 bytes on disk, and 50-100 passes the
        // end by one.
        std::uint64_t lower, upper;
        bool cached;
    };
    const std::vector<Case> cases = {
        {0, 99, false},    // inside the file, up to its last byte
        {50, 100, true},   // one byte past its end
        {100, 199, true},  // from its end on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lower) + "-" + std::to_string(c.upper));
        auto mapData =
            TransferSharedMapData::Create(fileData, c.lower, c.upper, 0, transfer->Progress());
        auto work = CreateChunkMapWork::Create(transfer, mapData);
        // The work is executed directly, without a run, so only the choice of map is tested and no
        // node needs to serve the package.
        ASSERT_EQ(work->Execute().result, WorkResult::Success);
        ASSERT_TRUE(mapData->map);
        // A map must exist in each case; the cast gives null when it is not the write cache, which
        // tells the two kinds apart.
        EXPECT_EQ(std::dynamic_pointer_cast<file::SequentialWriteCache>(mapData->map) != nullptr,
                  c.cached);
    }
}

TEST_F(ChunkWorksTest, WriteCacheWaitFollowsThreadsAndChunkLength) {
    // 24 threads and a 4 MiB chunk wait 277 seconds with the default divisor.
    EXPECT_EQ(CreateChunkMapWork::WriteCacheWaitSeconds(24, 349525, 0, 4194303), 277u);
    EXPECT_EQ(CreateChunkMapWork::WriteCacheWaitSeconds(1, 349525, 0, 4194303), 0u);
    // A divisor of 0 yields the largest value instead of a division by zero.
    EXPECT_EQ(CreateChunkMapWork::WriteCacheWaitSeconds(4, 0, 0, 10),
              std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace qrn
