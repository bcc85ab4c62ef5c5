/*
 * Tests the choice of a node for each chunk request and how it learns from results. GetNode fills
 * in the request's selected node and its limits, and UpdateNode takes the same request back with a
 * status, which goes into statistics kept per host and steers later choices. The first tests take
 * the steps of a choice apart: estimated chances of winning, bets weighted by node, and the
 * perturbation that leaves no node without a stake. The others run whole sequences, with fixed
 * seeds so that the random choices repeat.
 */
#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

using Nodes = std::vector<std::shared_ptr<NodeManifest>>;

// A request reduced to what the optimizer needs: candidates and a chunk size, 1 MiB unless given.
class ChunkRequest : public NodeRequestParams {
public:
    explicit ChunkRequest(Nodes nodes, std::uint64_t chunkSize = 1 << 20) : chunkSize_(chunkSize) {
        // The list belongs to the base class, so it cannot be set in the initializer list.
        candidates = std::move(nodes);
    }
    std::uint64_t ChunkSize() const override { return chunkSize_; }

private:
    std::uint64_t chunkSize_;
};

// The host doubles as the id. Each node gets statistics of its own, so a test can tell them from
// the ones the optimizer keeps.
std::shared_ptr<NodeManifest> MakeNode(const std::string& host, std::uint64_t weight = 1) {
    return std::make_shared<StandardNodeManifest>(host, host, "/packages/", weight,
                                                  std::make_shared<NodeStatistics>());
}

Nodes MakeNodes(const std::vector<std::uint64_t>& weights) {
    Nodes nodes;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        nodes.push_back(MakeNode("node" + std::to_string(i), weights[i]));
    }
    return nodes;
}

TransferConfig Config() {
    TransferConfig config(12);  // 24 transfer threads
    return config;
}

// With the default time of 1000 ms, the byte count is also the speed in bytes per second.
http::Status Result(http::State state, std::uint64_t bytes = 0, std::uint64_t ms = 1000) {
    http::Status status(state, bytes);
    status.requestTimeMs = ms;
    return status;
}

// Reports a result without asking GetNode first: the node and the exploration flag are set by
// hand, so a test decides which node is charged and whether the result counts as exploration.
void Record(TransferOptimizer& optimizer, const std::shared_ptr<NodeManifest>& node,
            const http::Status& status, bool exploration = false) {
    ChunkRequest request({node});
    request.selectedNode = node;
    request.isExploration = exploration;
    optimizer.UpdateNode(request, status);
}

TEST(BetDistribution, WeightedBetsAndPerturbation) {
    struct Case {
        const char* what;
        std::vector<std::uint64_t> weights;
        std::vector<double> win;
        std::vector<double> bets;       // before perturbation
        std::vector<double> perturbed;  // after
    };
    // The row with weights 2 and 1 works like the last one: odds 1 for the light node give the
    // factor 1 + 0.7 = 1.7, and bets of 0.3 x 1.7 = 0.51 and 0.7 x 1.7 - 0.7 = 0.49. In the
    // perturbed column two bets of 0.02 each gain half of 0.05 and reach 0.045, while a single
    // 0.03 stops at 0.05; dividing by the new totals, 1.05 and 1.02, makes the sum 1 again.
    const std::vector<Case> cases = {
        {"weights 3 and 1, equal chances",
         {3, 1},
         {0.5, 0.5},
         {1.0, 0.0},
         {1.0 / 1.05, 0.05 / 1.05}},
        {"weights 2 and 1", {2, 1}, {0.3, 0.7}, {0.51, 0.49}, {0.51, 0.49}},
        {"equal weights", {1, 1, 1}, {0.6, 0.3, 0.1}, {0.6, 0.3, 0.1}, {0.6, 0.3, 0.1}},
        {"all weights 0", {0, 0, 0}, {0.2, 0.5, 0.3}, {0.2, 0.5, 0.3}, {0.2, 0.5, 0.3}},
        {"weight 0 beside a heavier node",
         {1, 0},
         {0.5, 0.5},
         {1.0, 0.0},
         {1.0 / 1.05, 0.05 / 1.05}},
        {"two small bets share the stake",
         {1, 1, 1},
         {0.96, 0.02, 0.02},
         {0.96, 0.02, 0.02},
         {0.96 / 1.05, 0.045 / 1.05, 0.045 / 1.05}},
        {"one small bet lifted to the stake",
         {1, 1},
         {0.97, 0.03},
         {0.97, 0.03},
         {0.97 / 1.02, 0.05 / 1.02}},
        // Odds 3 for the light node: R = 1 / 3.4, bets 0.2 x 3.4 and 0.8 x 3.4 - 2.4.
        {"light fast node", {4, 1}, {0.2, 0.8}, {0.68, 0.32}, {0.68, 0.32}},
    };
    ProportionalGamblingTransferOptimizer optimizer(Config(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto bets = ProportionalGamblingTransferOptimizer::GetWeightedBetDistribution(
            MakeNodes(c.weights), c.win);
        ASSERT_EQ(bets.size(), c.bets.size());
        for (std::size_t i = 0; i < bets.size(); ++i) EXPECT_NEAR(bets[i], c.bets[i], 1e-9) << i;
        // Changes the bets in place, so the plain ones have to be compared before this call.
        optimizer.PerturbBetDistribution(bets);
        for (std::size_t i = 0; i < bets.size(); ++i) {
            EXPECT_NEAR(bets[i], c.perturbed[i], 1e-9) << i;
        }
    }
}

TEST(BetDistribution, StakesAreNonNegativeAndSumToOne) {
    boost::random::mt19937 random(17);
    ProportionalGamblingTransferOptimizer optimizer(Config(), 1);
    for (int round = 0; round < 500; ++round) {
        // 2 to 7 nodes with weights 0 to 4, so zero weights and ties come up too. The chances
        // start from 1 to 100 before they are scaled to sum to 1, so none of them is 0.
        const std::size_t n = 2 + random() % 6;
        std::vector<std::uint64_t> weights;
        std::vector<double> win;
        double total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            weights.push_back(random() % 5);
            win.push_back(1.0 + random() % 100);
            total += win.back();
        }
        for (double& p : win) p /= total;
        SCOPED_TRACE(round);
        auto bets = ProportionalGamblingTransferOptimizer::GetWeightedBetDistribution(
            MakeNodes(weights), win);
        double sum = 0;
        for (double bet : bets) {
            EXPECT_GE(bet, 0.0);
            sum += bet;
        }
        EXPECT_NEAR(sum, 1.0, 1e-9);
        optimizer.PerturbBetDistribution(bets);
        sum = 0;
        for (double bet : bets) {
            // Stricter than the check before the perturbation, where a bet of 0 is allowed:
            // afterwards every node must keep some chance of being drawn.
            EXPECT_GT(bet, 0.0);
            sum += bet;
        }
        EXPECT_NEAR(sum, 1.0, 1e-9);
    }
    // No bets means no total to divide by; the list has to stay empty.
    std::vector<double> empty;
    optimizer.PerturbBetDistribution(empty);
    EXPECT_TRUE(empty.empty());
}

// Each node's count starts at 1, so the expected shares are wins + 1 over draws + nodes: 100 draws
// for 2 nodes give 101 / 102 and 1 / 102, and a node that never wins still has a chance above 0.
// The draws expected here fit the smaller of 50 per node and 10000 divided by the nodes: 100 for
// 2, 150 for 3, 666 for 15, 100 for 100.
TEST(WinDistribution, MonteCarloRaceCountsEveryDraw) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 7);
    auto stats = [](double alphaSamples, double speed) {
        auto s = std::make_shared<ExponentialNormalNodeStatistics>(1.0);
        // Each request takes one second, so speed is the sample itself.
        for (int i = 0; i < alphaSamples; ++i) s->AddRequest(Result(http::State::Succeeded, speed));
        return s;
    };
    // alpha 1: the estimate is the last speed with variance 0, so the race is decided.
    const auto win = optimizer.EstimateWinDistribution({stats(2, 0), stats(2, 5000)});
    ASSERT_EQ(win.size(), 2u);  // 2 nodes: 100 draws
    EXPECT_DOUBLE_EQ(win[0], 1.0 / 102);
    EXPECT_DOUBLE_EQ(win[1], 101.0 / 102);

    // No sample above 0: node 0 wins. 15 nodes: 666 draws.
    std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>> zeros;
    for (int i = 0; i < 15; ++i) zeros.push_back(stats(2, 0));
    const auto flat = optimizer.EstimateWinDistribution(zeros);
    EXPECT_DOUBLE_EQ(flat[0], 667.0 / 681);
    for (int i = 1; i < 15; ++i) EXPECT_DOUBLE_EQ(flat[i], 1.0 / 681);

    // Ties go to the earlier node.
    const auto tie = optimizer.EstimateWinDistribution({stats(2, 10), stats(2, 10), stats(2, 10)});
    EXPECT_DOUBLE_EQ(tie[0], 151.0 / 153);

    // 100 nodes: 100 draws in all, whatever the per-node figure.
    std::vector<std::shared_ptr<ExponentialNormalNodeStatistics>> many;
    for (int i = 0; i < 100; ++i) many.push_back(stats(2, 0));
    EXPECT_DOUBLE_EQ(optimizer.EstimateWinDistribution(many)[0], 101.0 / 200);
}

TEST(TransferOptimizer, EmptyAndSingleCandidate) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 3);
    ChunkRequest none({});
    // Caught by hand because the message is checked as well as the type.
    try {
        optimizer.GetNode(none);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "TransferOptimizer::GetNode received empty nodelist");
    }

    const auto only = MakeNode("only");
    ChunkRequest single({only});
    optimizer.GetNode(single);
    EXPECT_EQ(single.selectedNode, only);
    EXPECT_FALSE(single.isExploration);  // no exploration with one node
    EXPECT_FALSE(single.retryUncounted);
    EXPECT_TRUE(single.timeoutsCanGrow);
    EXPECT_EQ(single.connectTimeout, 3);
    EXPECT_EQ(single.lowSpeedTime, 5);

    // The single choice used no random number: the next choices match a fresh optimizer's.
    ProportionalGamblingTransferOptimizer fresh(Config(), 3);
    const auto nodes = MakeNodes({1, 1, 1, 1});
    for (int i = 0; i < 8; ++i) {
        ChunkRequest a(nodes), b(nodes);
        optimizer.GetNode(a);
        fresh.GetNode(b);
        EXPECT_EQ(a.selectedNode, b.selectedNode) << i;
    }
}

TEST(TransferOptimizer, ChunkLimitsForFourMebibytes) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 1);
    ChunkRequest normal({MakeNode("a")}, 4 * 1024 * 1024);
    optimizer.GetNode(normal);
    EXPECT_EQ(normal.timeout, 14043);  // 24 x 4194304 / 7168
    // 7168 / 24 = 298.67, rounded down; the chunk size over the timeout gives the same.
    EXPECT_EQ(normal.lowSpeedLimit, 298);

    ChunkRequest small({MakeNode("a")}, 1000);
    optimizer.GetNode(small);
    // 24 x 1000 / 7168 is only 3, so the minimum applies.
    EXPECT_EQ(small.timeout, 10);  // requestTimeoutMin

    // Exploration limits for the same chunk.
    ChunkRequest explore(MakeNodes({1, 1}), 4 * 1024 * 1024);
    optimizer.GetNode(explore);
    EXPECT_TRUE(explore.isExploration);
    EXPECT_TRUE(explore.retryUncounted);
    EXPECT_FALSE(explore.timeoutsCanGrow);
    EXPECT_EQ(explore.connectTimeout, 2);
    EXPECT_EQ(explore.lowSpeedTime, 3);
    EXPECT_EQ(explore.timeout, 3072);  // 24 x 4194304 / 32768
    // 32768 / 24 = 1365.33, rounded down.
    EXPECT_EQ(explore.lowSpeedLimit, 1365);

    // Degenerate configurations do not divide by zero or overflow.
    TransferConfig odd = Config();
    odd.transferThreads = 0;
    odd.minTransferRate = 0;
    odd.explorationMinTransferRate = 0;
    ProportionalGamblingTransferOptimizer degenerate(odd, 1);
    ChunkRequest zero({MakeNode("a")}, 4 * 1024 * 1024);
    degenerate.GetNode(zero);
    EXPECT_EQ(zero.timeout, 10);
    EXPECT_EQ(zero.lowSpeedLimit, 0);
    // Threads times chunk size is now 2^80, far beyond 64 bits, so the timeout has to stop at the
    // largest value instead of wrapping round. The speed limit, 7168 / 2^40, would round down to 0
    // but is expected to be 1.
    odd.transferThreads = 1ULL << 40;
    odd.minTransferRate = 7168;
    ProportionalGamblingTransferOptimizer huge(odd, 1);
    ChunkRequest big({MakeNode("a")}, 1ULL << 40);
    huge.GetNode(big);
    EXPECT_EQ(big.timeout, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(big.lowSpeedLimit, 1);
}

TEST(TransferOptimizer, TimeoutSuggestionSequences) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 1);
    const auto node = MakeNode("a");
    // Starting from 3 and 5, each timeout doubles both values until they reach their caps: 3, 6,
    // 12, then 15 instead of 24, and 5, 10, 20, 40, then 60 instead of 80. The last pair shows
    // that they stay there.
    const std::vector<std::pair<std::int64_t, std::int64_t>> afterTimeouts = {
        {6, 10}, {12, 20}, {15, 40}, {15, 60}, {15, 60}};
    for (const auto& [connect, lowSpeed] : afterTimeouts) {
        Record(optimizer, node, Result(http::State::TimedOut));
        EXPECT_EQ(optimizer.ConnectTimeoutSuggestion(), connect);
        EXPECT_EQ(optimizer.LowSpeedTimeSuggestion(), lowSpeed);
    }
    ChunkRequest capped({node});
    optimizer.GetNode(capped);
    // Both suggestions are at their caps, so a further timeout could not raise them.
    EXPECT_FALSE(capped.timeoutsCanGrow);
    EXPECT_EQ(capped.connectTimeout, 15);
    EXPECT_EQ(capped.lowSpeedTime, 60);

    // Exploration requests and other failures leave the suggestions alone.
    Record(optimizer, node, Result(http::State::Succeeded), true);
    Record(optimizer, node, Result(http::State::TimedOut), true);
    Record(optimizer, node, Result(http::State::HttpServerError));
    Record(optimizer, node, Result(http::State::ConnectionFailed));
    EXPECT_EQ(optimizer.ConnectTimeoutSuggestion(), 15);
    EXPECT_EQ(optimizer.LowSpeedTimeSuggestion(), 60);

    // Each success takes 1 off both values down to the starting ones: 3 is reached after 12 rounds
    // and 5 after 55, so 60 rounds also cover staying at the floor.
    for (int i = 1; i <= 60; ++i) {
        Record(optimizer, node, Result(http::State::Succeeded));
        EXPECT_EQ(optimizer.ConnectTimeoutSuggestion(), std::max<std::int64_t>(15 - i, 3));
        EXPECT_EQ(optimizer.LowSpeedTimeSuggestion(), std::max<std::int64_t>(60 - i, 5));
    }
}

TEST(TransferOptimizer, ExploresUntilEveryNodeHasTwoRequests) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        ProportionalGamblingTransferOptimizer optimizer(Config(), seed);
        const auto nodes = MakeNodes({1, 1, 1});
        std::map<std::shared_ptr<NodeManifest>, int> recorded;
        // Three nodes times two requests; whatever the seed, the six explorations have to be
        // spread exactly like that.
        for (int request = 0; request < 6; ++request) {
            ChunkRequest params(nodes);
            optimizer.GetNode(params);
            ASSERT_TRUE(params.isExploration) << request;
            // Checked before the count goes up: a node that already has its two results must not
            // be explored again.
            EXPECT_LT(recorded[params.selectedNode], 2) << request;
            EXPECT_EQ(params.connectTimeout, 2);
            ++recorded[params.selectedNode];
            // The request that GetNode filled in goes back, so the result lands on the node that
            // was chosen.
            optimizer.UpdateNode(params, Result(http::State::Succeeded, 100000, 100));
        }
        for (const auto& node : nodes) EXPECT_EQ(recorded[node], 2);
        ChunkRequest params(nodes);
        optimizer.GetNode(params);
        EXPECT_FALSE(params.isExploration);
        EXPECT_EQ(params.connectTimeout, 3);
    }
}

TEST(TransferOptimizer, ExplorationChoiceIsUniform) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 11);
    const auto nodes = MakeNodes({1, 1, 1, 1});
    std::map<std::shared_ptr<NodeManifest>, int> counts;
    for (int i = 0; i < 4000; ++i) {
        ChunkRequest params(nodes);
        optimizer.GetNode(params);  // nothing recorded: always exploration
        ++counts[params.selectedNode];
    }
    for (const auto& node : nodes) {
        // 1000 are expected for each node with a standard deviation of about 27, so the bounds are
        // wide for a uniform choice yet catch a real preference.
        EXPECT_GT(counts[node], 800);
        EXPECT_LT(counts[node], 1200);
    }
}

TEST(TransferOptimizer, MostDrawsGoToTheClearlyFasterNode) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 5);
    const auto nodes = MakeNodes({1, 1, 1});
    const std::map<std::string, std::uint64_t> bytesPerSecond = {
        {"node0", 100000}, {"node1", 20000000}, {"node2", 150000}};
    auto run = [&](ChunkRequest& params) {
        optimizer.GetNode(params);
        const auto speed = bytesPerSecond.at(params.selectedNode->Host());
        optimizer.UpdateNode(params, Result(http::State::Succeeded, speed, 1000));
    };
    // Uses up the exploration, two requests for each of the three nodes, so that the loop below
    // consists of bets only.
    for (int i = 0; i < 6; ++i) {
        ChunkRequest params(nodes);
        run(params);
    }
    std::map<std::string, int> chosen;
    for (int i = 0; i < 1000; ++i) {
        ChunkRequest params(nodes);
        run(params);
        EXPECT_FALSE(params.isExploration);
        ++chosen[params.selectedNode->Host()];
    }
    // If node1 wins nearly every race, the slow nodes share little more than 0.05 of a total of
    // 1.05, roughly 5 to 6 in 100 choices, so 850 leaves room for chance.
    EXPECT_GT(chosen["node1"], 850);
    // The perturbation keeps a small stake on the slow nodes.
    EXPECT_GT(chosen["node0"] + chosen["node2"], 0);
}

TEST(TransferOptimizer, HeavierNodesGetMoreWhenSpeedsAreEqual) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 9);
    const auto nodes = MakeNodes({4, 1});
    for (int i = 0; i < 4; ++i) {
        ChunkRequest params(nodes);
        optimizer.GetNode(params);
        optimizer.UpdateNode(params, Result(http::State::Succeeded, 1000000, 1000));
    }
    int heavy = 0;
    // No results are reported in this loop, so the 1000 choices all rest on the same four equal
    // ones.
    for (int i = 0; i < 1000; ++i) {
        ChunkRequest params(nodes);
        optimizer.GetNode(params);
        heavy += params.selectedNode == nodes[0];
    }
    // With equal chances even weights 3 and 1 put the whole bet on the heavier node in the table
    // above, and perturbation leaves it 1 / 1.05, about 952 in 1000.
    EXPECT_GT(heavy, 800);
}

TEST(TransferOptimizer, StatisticsAreKeptPerHost) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 1);
    const auto a = MakeNode("same");
    // Differs from the first node in id, path and weight and has no statistics of its own; only
    // the host is the same.
    const auto b = std::make_shared<StandardNodeManifest>("other-id", "same", "/x/", 2, nullptr);
    // Compares pointers: both nodes must lead to one shared object, not to equal copies.
    EXPECT_EQ(optimizer.GetStats(a), optimizer.GetStats(b));
    EXPECT_NE(optimizer.GetStats(a), a->Stats());
    Record(optimizer, a, Result(http::State::Succeeded, 10));
    EXPECT_EQ(optimizer.GetStats(b)->GetIncrementalMetrics().numRequests, 1u);
    EXPECT_EQ(a->Stats()->GetIncrementalMetrics().numRequests,
              0u);  // the node's own is not touched
    EXPECT_NE(optimizer.GetStats(MakeNode("third")), optimizer.GetStats(a));
}

TEST(TransferOptimizer, SameSeedSameChoices) {
    const auto nodes = MakeNodes({1, 2, 3});
    auto sequence = [&](std::uint32_t seed) {
        // A new optimizer for each run starts with empty statistics and a fresh generator. The
        // nodes can be shared, since results are not recorded in them.
        ProportionalGamblingTransferOptimizer optimizer(Config(), seed);
        std::vector<std::string> hosts;
        for (int i = 0; i < 50; ++i) {
            ChunkRequest params(nodes);
            optimizer.GetNode(params);
            hosts.push_back(params.selectedNode->Host());
            // Speeds from 1000 to 7000 keep changing the estimates, so the runs match only if the
            // bets repeat as well as the exploration.
            optimizer.UpdateNode(params, Result(http::State::Succeeded, 1000 * (i % 7 + 1)));
        }
        return hosts;
    };
    EXPECT_EQ(sequence(42), sequence(42));
}

TEST(TransferOptimizer, ConcurrentChoicesAndUpdates) {
    ProportionalGamblingTransferOptimizer optimizer(Config(), 1);
    const auto nodes = MakeNodes({1, 2, 1, 3});
    std::vector<std::thread> threads;
    std::atomic<int> chosen{0};
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ChunkRequest params(nodes);
                optimizer.GetNode(params);
                // A failure leaves only this thread's function, and the total of 800 below then
                // falls short too.
                ASSERT_NE(params.selectedNode, nullptr);
                ++chosen;
                const auto state =
                    (i + t) % 5 == 0 ? http::State::TimedOut : http::State::Succeeded;
                optimizer.UpdateNode(params, Result(state, 5000 * (t + 1)));
                // Reads the statistics while other threads may be updating them.
                if (i % 50 == 0) optimizer.GetStats(nodes[i % 4])->GetIncrementalMetrics();
            }
        });
    }
    // The threads use the locals of this test by reference, and the totals are complete only once
    // all have ended.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(chosen.load(), 800);
    std::uint64_t recorded = 0;
    for (const auto& node : nodes) {
        boost::property_tree::ptree tree;
        optimizer.GetStats(node)->Write(tree);
        recorded += tree.get<std::uint64_t>("Requests");
    }
    // 4 threads of 200 requests, timeouts included. A lost update would lower the sum, and the
    // metrics read along the way must not take anything from it.
    EXPECT_EQ(recorded, 800u);
}

}  // namespace
}  // namespace qrn
