#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "qrn/work/AsioWorkManager.h"
#include "qrn/work/BatchingWorkManager.h"

#include <gtest/gtest.h>

#include "WorkTestSupport.h"

namespace qrn {
namespace {

using testing::kSafetyTimeout;
using testing::StatusRecorder;
using testing::TestWork;

// A gate that handlers wait on and the test opens.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kSafetyTimeout, [&] { return open_; });
    }
    void Arrive() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
    }
    bool WaitForArrivals(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kSafetyTimeout, [&] { return arrived_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int arrived_ = 0;
};

// Gives tests the context, to wait until the destructor has stopped it.
class ObservableAsioWorkManager : public AsioWorkManager {
public:
    using AsioWorkManager::AsioWorkManager;
    using AsioWorkManager::IoContext;
};

// The context outlives the derived part of the manager, so handlers poll it directly.
bool WaitUntilStopped(const boost::asio::io_context& context) {
    const auto deadline = std::chrono::steady_clock::now() + kSafetyTimeout;
    while (!context.stopped()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

class AsioWorkManagerTest : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Threads, AsioWorkManagerTest, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

TEST_P(AsioWorkManagerTest, RunsFunctorsOnItsOwnThreadsAllAtOnce) {
    const int threads = GetParam();
    auto manager = std::make_unique<AsioWorkManager>(threads, true);
    EXPECT_EQ(manager->ThreadCount(), static_cast<std::size_t>(threads));
    Gate gate;
    std::mutex mutex;
    std::set<std::thread::id> ids;
    for (int i = 0; i < threads; ++i) {
        manager->StartFunctor([&] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(std::this_thread::get_id());
            }
            gate.Arrive();
            gate.Wait();
        });
    }
    // Every thread holds one functor at the same time.
    ASSERT_TRUE(gate.WaitForArrivals(threads));
    gate.Open();
    manager.reset();
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(threads));
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST_P(AsioWorkManagerTest, StartsTheOtherThreadsOnlyWhenEveryStartedOneIsBusy) {
    const std::size_t threads = GetParam();
    for (const std::size_t started : {std::size_t{0}, std::size_t{1}}) {
        auto manager = std::make_unique<AsioWorkManager>(threads, true, started);
        EXPECT_EQ(manager->StartedThreads(), started);
        Gate gate;
        for (std::size_t posted = 1; posted <= threads + 2; ++posted) {
            manager->StartFunctor([&] {
                gate.Arrive();
                gate.Wait();
            });
            // Every handler so far still runs or waits: one thread each, up to the pool's size.
            // A thread may start the next one, so the count is read once they all run.
            ASSERT_TRUE(gate.WaitForArrivals(static_cast<int>(std::min(posted, threads))));
            EXPECT_EQ(manager->StartedThreads(), std::min(std::max(posted, started), threads));
        }
        gate.Open();
        manager.reset();
    }
    // The plain pool starts them all at once.
    EXPECT_EQ(AsioWorkManager(threads, false).StartedThreads(), threads);
}

TEST_P(AsioWorkManagerTest, FinishOnDestroyRunsEveryPostedHandler) {
    const int threads = GetParam();
    auto manager = std::make_unique<AsioWorkManager>(threads, true);
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < threads; ++i) {
        manager->StartFunctor([&] {
            gate.Arrive();
            gate.Wait();
        });
    }
    ASSERT_TRUE(gate.WaitForArrivals(threads));
    // All threads are busy: these stay queued, and each posts one more.
    AsioWorkManager* raw = manager.get();
    for (int i = 0; i < 50; ++i) {
        manager->StartFunctor([&ran, raw] {
            ++ran;
            raw->StartFunctor([&ran] { ++ran; });
        });
    }
    std::thread destroyer([&] { manager.reset(); });
    gate.Open();
    destroyer.join();
    EXPECT_EQ(ran.load(), 100);
}

TEST_P(AsioWorkManagerTest, WithoutFinishOnDestroyQueuedHandlersAreDropped) {
    const int threads = GetParam();
    auto manager = std::make_unique<ObservableAsioWorkManager>(threads, false);
    Gate gate;
    std::atomic<int> finishedRunning{0};
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    for (int i = 0; i < threads; ++i) {
        manager->StartFunctor([&, context = &manager->IoContext()] {
            gate.Arrive();
            // Keeps this thread busy until the destructor has stopped the context.
            EXPECT_TRUE(WaitUntilStopped(*context));
            ++finishedRunning;
        });
    }
    ASSERT_TRUE(gate.WaitForArrivals(threads));
    for (int i = 0; i < 20; ++i) manager->StartFunctor([&ran, token] { ++ran; });
    manager.reset();
    EXPECT_EQ(finishedRunning.load(), threads);  // running handlers were waited for
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(token.use_count(), 1);  // the dropped handlers were destroyed
}

TEST_P(AsioWorkManagerTest, ThrowingFunctorsDoNotStopThePool) {
    auto manager = std::make_unique<AsioWorkManager>(GetParam(), true);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i) {
        manager->StartFunctor([] { throw std::runtime_error("ignored"); });
        manager->StartFunctor([&ran] { ++ran; });
    }
    manager.reset();
    EXPECT_EQ(ran.load(), 10);
}

TEST_P(AsioWorkManagerTest, StartSimpleWorkResetsRunsAndReportsTheWork) {
    auto manager = std::make_unique<AsioWorkManager>(GetParam(), true);
    StatusRecorder recorder;
    WorkCompleteCallbackRoute throwing(
        [](std::shared_ptr<const Work>, const WorkStatus&) { throw std::runtime_error("x"); });
    std::vector<std::shared_ptr<TestWork>> works;
    for (int i = 0; i < 8; ++i) {
        works.push_back(
            TestWork::Create(std::to_string(i), TestWork::Returns({WorkResult::Failure})));
        works.back()->AddCompleteCallback(recorder.Callback());
        works.back()->AddCompleteCallback(throwing);  // swallowed by the runner
        works.back()->Interrupt();                    // cleared by the reset
        manager->StartSimpleWork(works.back());
    }
    ASSERT_TRUE(recorder.WaitForCount(8));
    manager.reset();
    for (const auto& status : recorder.Statuses()) EXPECT_EQ(status.result, WorkResult::Failure);
    for (const auto& work : works) EXPECT_EQ(work->Runs(), 1);
}

class ObservableBatchingWorkManager : public BatchingWorkManager {
public:
    using BatchingWorkManager::BatchingWorkManager;
    using BatchingWorkManager::IoContext;
};

TEST_P(AsioWorkManagerTest, BatchingRunsTasksInTheOrderTheyWereStarted) {
    auto manager = std::make_unique<BatchingWorkManager>(GetParam());
    Gate gate;
    Gate done;
    std::mutex mutex;
    std::vector<int> order;
    BatchingWorkManager* raw = manager.get();
    const auto record = [&](int value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(value);
        }
        done.Arrive();
    };
    // Holds the pool while the others queue up.
    manager->StartFunctor([&] { gate.Wait(); });
    std::vector<int> expected;
    for (int i = 0; i < 200; ++i) {
        manager->StartFunctor([&, i] {
            record(i);
            // Started while the queue runs: after everything started before it.
            if (i % 2 == 0) raw->StartFunctor([&, i] { record(1000 + i); });
        });
        expected.push_back(i);
    }
    for (int i = 0; i < 200; i += 2) expected.push_back(1000 + i);
    auto work = TestWork::Create("w", TestWork::Succeeds());
    StatusRecorder recorder;
    work->AddCompleteCallback(recorder.Callback());
    manager->StartSimpleWork(work);
    gate.Open();
    ASSERT_TRUE(done.WaitForArrivals(300));
    ASSERT_TRUE(recorder.WaitForCount(1));
    manager.reset();
    EXPECT_EQ(order, expected);
    EXPECT_EQ(work->Runs(), 1);
}

TEST(BatchingWorkManagerTest, DestructionDropsTheQueuedTasksAndWaitsForTheRunningOne) {
    auto manager = std::make_unique<ObservableBatchingWorkManager>(2);
    Gate gate;
    std::atomic<int> finishedRunning{0};
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    manager->StartFunctor([&, context = &manager->IoContext()] {
        gate.Arrive();
        // Keeps the queue's runner busy until the destructor has stopped the context.
        EXPECT_TRUE(WaitUntilStopped(*context));
        ++finishedRunning;
    });
    ASSERT_TRUE(gate.WaitForArrivals(1));
    for (int i = 0; i < 20; ++i) manager->StartFunctor([&ran, token] { ++ran; });
    manager.reset();
    EXPECT_EQ(finishedRunning.load(), 1);
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(token.use_count(), 1);
}

TEST(BatchingWorkManagerTest, WithFinishQueuedTheDestructorRunsTheQueuedTasksInOrder) {
    auto manager = std::make_unique<ObservableBatchingWorkManager>(2, true);
    Gate gate;
    std::vector<int> order;  // written by one thread at a time: the runner, then the destroyer
    manager->StartFunctor([&, context = &manager->IoContext()] {
        gate.Arrive();
        // Keeps the queue's runner busy until the destructor has stopped the context.
        EXPECT_TRUE(WaitUntilStopped(*context));
        order.push_back(0);
    });
    ASSERT_TRUE(gate.WaitForArrivals(1));
    BatchingWorkManager* raw = manager.get();
    for (int i = 1; i <= 20; ++i) {
        manager->StartFunctor([&order, raw, i] {
            order.push_back(i);
            // Queued while the destructor runs the queue: run too, after the others.
            if (i == 20) raw->StartFunctor([&order] { order.push_back(21); });
        });
    }
    const std::thread::id destroyer = std::this_thread::get_id();
    manager->StartFunctor([destroyer] { EXPECT_EQ(std::this_thread::get_id(), destroyer); });
    manager.reset();
    std::vector<int> expected(22);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace qrn
