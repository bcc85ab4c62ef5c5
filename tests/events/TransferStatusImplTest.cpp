/*
 * Drives TransferStatusImpl with a hand-moved clock and checks its counters, transfer rate, active
 * time and remaining-time estimate. The tests add bytes, advance the clock and take a snapshot. A
 * snapshot is more than a read: in an active state it also records a sample of time and bytes,
 * from which later rates and estimates follow. The order of Receive, Advance and Snapshot
 * therefore decides the expected numbers, and some snapshots are taken just for their sample.
 */
#include <thread>
#include <vector>

#include "qrn/events/TransferStatusImpl.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/testing/TestManifests.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

// A status record whose clock only moves when the test says so.
class StatusFixture {
public:
    // Splits totalBytes over two files so that the sizes add up for odd totals too: 5 becomes 2
    // and 3. The file added with true is the one later reported as runPath.
    StatusFixture(std::uint64_t rateWindow, std::uint64_t refreshInterval,
                  std::uint64_t totalBytes = 1000000, int progressMode = 0) {
        params.transferId = "t1";
        params.SetPartnerId("p").SetPackageId("pkg").SetVersionId("v");
        params.destPath = "/dest";
        params.progressMode = progressMode;
        // The clock captures this and reads now at each call, so a fixture must not be copied or
        // moved once built.
        status = std::make_unique<TransferStatusImpl>(params, rateWindow, refreshInterval,
                                                      [this] { return now; });
        status->Initialize(testing::TestPackage("p", "pkg", "v")
                               .AddOfSize("bin/run", totalBytes / 2, true)
                               .AddOfSize("f1", totalBytes - totalBytes / 2));
    }

    void Advance(std::uint64_t ms) {
        now = Timestamp(now.TimePoint() + std::chrono::milliseconds(ms));
    }
    // Bytes arriving: transferred, counted toward progress and verified alike.
    void Receive(std::uint64_t bytes) {
        status->AddTransferred(bytes);
        status->AddProgress(bytes);
        status->AddVerified(bytes);
    }
    // State and error are set before the read, since both decide whether a sample is taken.
    // Leaving out the error resets it to None, so an earlier error does not carry over into the
    // next snapshot.
    TransferStatus Snapshot(TransferState state, TransferError error = TransferError::None,
                            bool retryable = false) {
        status->SetState(state);
        status->SetError(error, retryable);
        return status->ToTransferStatus();
    }

    TransferParams params;
    Timestamp now = Timestamp::Now();
    // Declared last so that it is destroyed first: it reads params and now while it lives.
    std::unique_ptr<TransferStatusImpl> status;
};

TEST(TransferStatusImplTest, SnapshotCarriesParamsCountersAndRunPathOnlyWhenCompleted) {
    StatusFixture f(10, 500, 400);
    f.status->AddProgress(70);
    // Progress can be taken back: 70 - 20 leaves the 50 expected below, while the other counters
    // stay as they are.
    f.status->RemoveProgress(20);
    f.status->AddVerified(30);
    f.status->AddTransferred(90);
    TransferStatus s =
        f.Snapshot(TransferState::Initialized, TransferError::ConnectionFailed, true);
    EXPECT_EQ(s.transferId, "t1");
    EXPECT_EQ(s.partnerId, "p");
    EXPECT_EQ(s.packageId, "pkg");
    EXPECT_EQ(s.versionId, "v");
    EXPECT_EQ(s.destPath, "/dest");
    EXPECT_EQ(s.state, TransferState::Initialized);
    EXPECT_EQ(s.error, TransferError::ConnectionFailed);
    EXPECT_TRUE(s.retryable);
    EXPECT_EQ(s.progressBytes, 50u);
    EXPECT_EQ(s.verifiedBytes, 30u);
    EXPECT_EQ(s.transferredBytes, 90u);
    EXPECT_EQ(s.totalBytes, 400u);
    EXPECT_EQ(s.runPath, "");
    EXPECT_EQ(s.transferRate, 0u);
    EXPECT_EQ(s.secondsRemaining, -1);

    EXPECT_EQ(f.Snapshot(TransferState::Completed).runPath, "bin/run");
    // The parameters are read live: a destination set later shows in the next snapshot.
    f.params.destPath = "/elsewhere";
    EXPECT_EQ(f.status->ToTransferStatus().destPath, "/elsewhere");
}

TEST(TransferStatusImplTest, TimeRemainingWaitsForOneRateWindowOfActiveTime) {
    StatusFixture f(10, 500);
    for (int second = 0; second <= 12; ++second) {
        SCOPED_TRACE(second);
        // Taken before this second's bytes arrive, so at second n the sample holds n * 10000
        // bytes. At second 10 that leaves 900000 bytes, or 90 seconds.
        const TransferStatus s = f.Snapshot(TransferState::Transferring);
        if (second < 10) {
            EXPECT_EQ(s.secondsRemaining, -1);
        } else {
            // 10000 bytes per second of active time; the rest takes (total - done) / 10000.
            EXPECT_EQ(s.secondsRemaining, (1000000 - 10000 * second) / 10000);
        }
        f.Receive(10000);
        f.Advance(1000);
    }
}

// A stretch of time counts only if the samples at both of its ends are active. Of the stretches
// below, the first second and the one after the resume count, which gives 2000 ms.
TEST(TransferStatusImplTest, PausesAndErrorsDoNotCountAsActiveTime) {
    StatusFixture f(1, 500);
    f.Receive(1000);
    f.Snapshot(TransferState::Transferring);  // first sample: nothing to add yet
    f.Advance(1000);
    f.Snapshot(TransferState::Transferring);
    EXPECT_EQ(f.status->ActiveMillisSinceMark(), 1000u);

    f.Advance(4000);  // paused at some point in these four seconds
    const TransferStatus paused = f.Snapshot(TransferState::TransferringPaused);
    EXPECT_EQ(f.status->ActiveMillisSinceMark(), 1000u);
    f.Advance(1000);
    f.Snapshot(TransferState::Transferring);  // resumed: the sample before was not active
    EXPECT_EQ(f.status->ActiveMillisSinceMark(), 1000u);
    f.Advance(1000);
    f.Snapshot(TransferState::Transferring);
    EXPECT_EQ(f.status->ActiveMillisSinceMark(), 2000u);

    f.Advance(3000);
    // The state is still Transferring, but the error makes this sample inactive, so neither the
    // 3000 ms before it nor the 1000 ms after it count.
    f.Snapshot(TransferState::Transferring, TransferError::ConnectionFailed, true);
    f.Advance(1000);
    f.Snapshot(TransferState::Transferring);
    EXPECT_EQ(f.status->ActiveMillisSinceMark(), 2000u);
    EXPECT_EQ(paused.transferredBytes, 1000u);
}

TEST(TransferStatusImplTest, RateOverTheSampleWindow) {
    struct Case {
        std::uint64_t rateWindow;
        std::uint64_t gapMillis;
        std::uint64_t bytes;
        std::uint64_t rate;
    };
    // The divisor is the larger of the rate window and the whole seconds between the samples, and
    // at least 1. With a window of 10 and a gap of 3 s, 30000 bytes give 3000; with a window of 2
    // and 3999 ms they are divided by 3.
    const std::vector<Case> cases = {
        {1, 3000, 30000, 10000}, {10, 3000, 30000, 3000},
        {0, 3000, 30000, 10000}, {0, 500, 30000, 30000},  // less than a whole second: divided by 1
        {2, 3999, 30000, 10000},                          // whole seconds only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rateWindow << " " << c.gapMillis);
        StatusFixture f(c.rateWindow, 500);
        EXPECT_EQ(f.Snapshot(TransferState::Transferring).transferRate, 0u);  // one sample
        f.Advance(c.gapMillis);
        f.Receive(c.bytes);
        EXPECT_EQ(f.Snapshot(TransferState::Transferring).transferRate, c.rate);
    }
}

TEST(TransferStatusImplTest, OldSamplesLeaveTheWindowButTwoStay) {
    StatusFixture f(2, 500);
    f.Snapshot(TransferState::Transferring);
    for (int i = 0; i < 2; ++i) {
        f.Advance(1000);
        f.Receive(1000);
        f.Snapshot(TransferState::Transferring);
    }
    // Samples at 0, 1 and 2 s; at 10 s the first two are older than the window and go.
    f.Advance(8000);
    f.Receive(80000);
    // The sample at 2 s is now the oldest: 82000 - 2000 bytes over 10 - 2 seconds.
    EXPECT_EQ(f.Snapshot(TransferState::Transferring).transferRate, 80000u / 8);
    // States without samples keep the last rate.
    EXPECT_EQ(f.Snapshot(TransferState::Suspended).transferRate, 80000u / 8);
    // A fatal error takes no sample either; a retryable one does.
    f.Advance(1000);
    f.Receive(9000);
    // 9000 more bytes and another second have no effect here, because the old rate is returned
    // unchanged.
    EXPECT_EQ(f.Snapshot(TransferState::Transferring, TransferError::Internal).transferRate,
              80000u / 8);
    // The sample at 2 s is still the base: 91000 - 2000 bytes over 11 - 2 seconds.
    EXPECT_EQ(
        f.Snapshot(TransferState::Transferring, TransferError::ConnectionFailed, true).transferRate,
        89000u / 9);
}

TEST(TransferStatusImplTest, EstimateRefreshesOncePerInterval) {
    StatusFixture f(1, 500);
    f.Snapshot(TransferState::Transferring);
    f.Receive(1000);
    f.Advance(1000);
    const std::int32_t first = f.Snapshot(TransferState::Transferring).secondsRemaining;
    EXPECT_EQ(first, 999);  // 999000 bytes at 1000 per second
    std::int32_t last = first;
    // Each step adds 100 ms, so the first four stay below the 500 ms interval and repeat the old
    // estimate although many bytes arrived. The fifth reaches the interval and brings a new one.
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        f.Receive(100000);
        f.Advance(100);
        last = f.Snapshot(TransferState::Transferring).secondsRemaining;
        if (step < 5) {
            EXPECT_EQ(last, first);
        } else {
            EXPECT_LT(last, first);
        }
    }
    // Outside active transferring the estimate is computed at every snapshot, even without
    // active time passing.
    f.Receive(100000);
    // No time has passed since the refresh, so the new bytes do not show yet. The paused snapshot
    // takes them in at once: the time left drops from about 1.5 s to just under 1 s.
    EXPECT_EQ(f.Snapshot(TransferState::Transferring).secondsRemaining, last);
    EXPECT_LT(f.Snapshot(TransferState::TransferringPaused).secondsRemaining, last);
}

TEST(TransferStatusImplTest, ProgressModeChoosesWhatCountsAsDone) {
    struct Case {
        int progressMode;
        bool verify;
        bool known;
    };
    // Mode 0 gives an estimate without verified bytes, mode 1 needs them, and mode 2 gives none
    // even with them.
    const std::vector<Case> cases = {
        {0, false, true}, {1, false, false}, {1, true, true}, {2, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.progressMode << " " << c.verify);
        StatusFixture f(1, 500, 1000000, c.progressMode);
        f.Snapshot(TransferState::Transferring);
        f.status->AddTransferred(1000);
        f.status->AddProgress(1000);
        if (c.verify) f.status->AddVerified(1000);
        f.Advance(2000);
        const TransferStatus s = f.Snapshot(TransferState::Transferring);
        // 1000 bytes in 2 s make 500 per second, and the 999000 bytes left then take 1998 s.
        EXPECT_EQ(s.secondsRemaining, c.known ? 1998 : -1);
    }
}

TEST(TransferStatusImplTest, EstimateIsClampedAndZeroWhenNothingRemains) {
    StatusFixture f(0, 500, 3000000000ull);
    f.Snapshot(TransferState::Transferring);
    f.status->AddTransferred(1);
    f.Advance(1000);
    // At 1 byte per second the rest would take 3000000000 s, more than a signed 32-bit value
    // holds, so the result stops at its maximum.
    EXPECT_EQ(f.Snapshot(TransferState::Transferring).secondsRemaining, 2147483647);
    // Total minus progress would wrap around in unsigned arithmetic here; the estimate has to be 0
    // instead.
    f.status->AddProgress(3000000005ull);  // progress above the total
    f.Advance(1000);
    EXPECT_EQ(f.Snapshot(TransferState::Transferring).secondsRemaining, 0);
}

// A Take call returns what has gathered since the previous Take and starts again from zero, so
// readers sharing a counter split the amount between them. ActiveMillisSinceMark looks at the same
// time without resetting it.
TEST(TransferStatusImplTest, DeltasSplitBetweenReaders) {
    StatusFixture f(1, 500);
    f.Snapshot(TransferState::Transferring);
    f.Receive(500);
    f.Advance(700);
    f.Snapshot(TransferState::Transferring);
    EXPECT_EQ(f.status->TakeTransferredDelta(), 500u);
    EXPECT_EQ(f.status->TakeActiveMillisDelta(), 700u);
    EXPECT_EQ(f.status->TakeTransferredDelta(), 0u);
    EXPECT_EQ(f.status->TakeActiveMillisDelta(), 0u);
    f.Receive(20);
    f.Advance(30);
    // Needed before the time is read: active time grows when a sample is taken, not when the clock
    // moves.
    f.Snapshot(TransferState::Transferring);
    EXPECT_EQ(f.status->ActiveMillisSinceMark(), 30u);
    EXPECT_EQ(f.status->TakeTransferredDelta(), 20u);
    EXPECT_EQ(f.status->TakeActiveMillisDelta(), 30u);
}

TEST(TransferStatusImplTest, CountersFromManyThreads) {
    StatusFixture f(1, 500);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<std::uint64_t> deltas{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&f, &deltas, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Adding before removing keeps the shared counter from dropping below zero in any
                // interleaving. Each round nets 2, so 8 * 20000 rounds give 320000.
                f.status->AddProgress(3);
                f.status->RemoveProgress(1);
                f.status->AddVerified(2);
                f.status->AddTransferred(5);
                // Half the threads also take deltas, as periodic and end events do.
                if (t % 2 == 0 && i % 100 == 0) deltas += f.status->TakeTransferredDelta();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Collects what arrived after the last Take in the threads. It must follow the joins, or late
    // bytes would be missing from the sum.
    deltas += f.status->TakeTransferredDelta();
    const TransferStatus s = f.status->ToTransferStatus();
    EXPECT_EQ(s.progressBytes, 2u * kThreads * kRounds);
    EXPECT_EQ(s.verifiedBytes, 2u * kThreads * kRounds);
    EXPECT_EQ(s.transferredBytes, 5u * kThreads * kRounds);
    EXPECT_EQ(deltas.load(), 5u * kThreads * kRounds);  // every byte reported exactly once
}

}  // namespace
}  // namespace qrn
