/*
 * Records made-up request results in node statistics and checks two views of them: the increments,
 * which each read-out takes and resets, and the running totals shown by Write, which read-outs
 * leave alone. The last test records and reads from several threads at once and checks that no
 * request is lost or counted twice.
 */
#include <thread>
#include <vector>

#include "qrn/manifest/NodeStatistics.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

http::Status MakeStatus(http::State state, std::uint64_t bytes, std::uint64_t requestMs,
                        std::uint64_t firstByteMs = 0) {
    http::Status status(state, bytes);
    status.requestTimeMs = requestMs;
    status.firstByteTimeMs = firstByteMs;
    return status;
}

TEST(NodeStatistics, CountersByStateAndIncrementalReadOut) {
    NodeStatistics stats;
    using S = http::State;
    stats.AddRequest(MakeStatus(S::Succeeded, 1000, 0, 0));  // times count as 1 ms
    stats.AddRequest(MakeStatus(S::Aborted, 300, 20, 5));    // aborted: success with its bytes
    stats.AddRequest(MakeStatus(S::ConnectionFailed, 0, 10, 10));
    stats.AddRequest(MakeStatus(S::TlsFailure, 0, 10, 10));
    stats.AddRequest(MakeStatus(S::HttpServerError, 7, 10, 10));
    stats.AddRequest(MakeStatus(S::ConnectionBroken, 0, 10, 10));
    stats.AddRequest(MakeStatus(S::DataOutOfRange, 0, 10, 10));
    stats.AddRequest(MakeStatus(S::TimedOut, 0, 10, 10));
    stats.AddRequest(MakeStatus(S::HttpClientError, 0, 10, 10));

    const NodeMetrics m = stats.GetIncrementalMetrics();
    EXPECT_EQ(m.numRequests, 9u);
    // Seven of the nine are errors: the client error raises this count but none of the specific
    // counters checked below, which add up to 6.
    EXPECT_EQ(m.numErrors, 7u);
    // The 7 bytes of the failed server request count here but not as success bytes: 1000 + 300 + 7
    // against 1000 + 300.
    EXPECT_EQ(m.bytes, 1307u);
    EXPECT_EQ(m.successBytes, 1300u);
    EXPECT_EQ(m.firstByteTime, 1u + 5 + 7 * 10);
    EXPECT_EQ(m.requestTime, 1u + 20 + 7 * 10);
    EXPECT_EQ(m.successTime, 21u);
    EXPECT_EQ(m.numConnectFailures, 2u);
    EXPECT_EQ(m.numHttpServerErrors, 1u);
    EXPECT_EQ(m.numConnectionsReset, 1u);
    EXPECT_EQ(m.numDataMismatches, 1u);
    EXPECT_EQ(m.numRequestTimeouts, 1u);

    const NodeMetrics again = stats.GetIncrementalMetrics();
    EXPECT_EQ(again.numRequests, 0u);
    EXPECT_EQ(again.bytes, 0u);
    EXPECT_EQ(again.requestTime, 0u);

    stats.AddRequest(MakeStatus(S::Succeeded, 5, 1));
    EXPECT_EQ(stats.GetIncrementalMetrics().bytes, 5u);
}

TEST(NodeStatistics, WriteShowsTotals) {
    NodeStatistics stats;
    boost::property_tree::ptree empty;
    stats.Write(empty);
    // Without requests the speed is 0 rather than a division by no time.
    EXPECT_EQ(empty.get<std::string>("Average Request Speed"), "0");

    stats.AddRequest(MakeStatus(http::State::Succeeded, 3000, 1500));
    // The 100 bytes of this timed-out request are left out of the speed, but its 500 ms are
    // included: 3000 bytes over 1500 + 500 ms.
    stats.AddRequest(MakeStatus(http::State::TimedOut, 100, 500));
    stats.GetIncrementalMetrics();  // read-outs do not change the totals
    boost::property_tree::ptree tree;
    stats.Write(tree);
    EXPECT_EQ(tree.get<std::string>("Requests"), "2");
    EXPECT_EQ(tree.get<std::string>("Errors"), "1");
    EXPECT_EQ(tree.get<std::string>("Bytes"), "3100");
    EXPECT_EQ(tree.get<std::string>("Average Request Speed"), "1500");  // 3000 / 2 s
}

TEST(NodeStatistics, ConcurrentRecordingAndReadOutLoseNothing) {
    NodeStatistics stats;
    constexpr int kThreads = 4;
    constexpr int kRequests = 2000;
    // Plain integers suffice: just the reader thread writes them, and the main thread looks at
    // them after joining it.
    std::uint64_t readRequests = 0;
    std::uint64_t readBytes = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&stats] {
            for (int i = 0; i < kRequests; ++i) {
                stats.AddRequest(
                    MakeStatus(i % 3 ? http::State::Succeeded : http::State::TimedOut, 2, 1));
            }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) {
            const auto m = stats.GetIncrementalMetrics();
            readRequests += m.numRequests;
            readBytes += m.bytes;
        }
    });
    for (auto& t : threads) t.join();
    reader.join();
    // Collects what was recorded after the reader's last read-out. The parts must add up to 4 *
    // 2000 = 8000 requests and 16000 bytes.
    const auto rest = stats.GetIncrementalMetrics();
    EXPECT_EQ(readRequests + rest.numRequests, std::uint64_t{kThreads} * kRequests);
    EXPECT_EQ(readBytes + rest.bytes, std::uint64_t{kThreads} * kRequests * 2);
}

}  // namespace
}  // namespace qrn
