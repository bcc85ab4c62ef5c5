/*
 * Runs whole trees of works in StandardWorkflow on a real thread pool and checks dispatch order,
 * concurrency limits, state changes, retries, kills and how two workflows share one thread. A test
 * builds a tree, wraps it in a workflow and starts it; pool threads then run the leaves while the
 * test thread waits on recorders. Event texts go to an EventLog, completions to a StatusRecorder
 * and errors that need the owner to a RetryableErrorRecorder. Where scheduling decides how far a
 * leaf got, the checks use bounds or sorted lists instead of exact sequences.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qrn/common/Exception.h"
#include "qrn/work/AsioWorkManager.h"
#include "qrn/work/ConditionalWork.h"
#include "qrn/work/DeferredWork.h"
#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/LimitedRetrySequentialWork.h"
#include "qrn/work/LimitedRetrySimpleWork.h"
#include "qrn/work/NoOpWork.h"
#include "qrn/work/ParallelWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/StandardWorkflow.h"
#include "qrn/work/WorkErrorData.h"
#include "qrn/work/WorkExceptionData.h"
#include "qrn/work/WorkflowRunner.h"

#include <gtest/gtest.h>

#include "WorkTestSupport.h"

namespace qrn {
namespace {

using R = WorkResult;
using S = WorkflowState;
using testing::EventLog;
using testing::StatusRecorder;
using testing::TestWork;

// Counts the workflow's retryable-error reports.
class RetryableErrorRecorder : public WorkflowRetryableErrorCallback {
public:
    void OnWorkflowRetryableError(std::shared_ptr<const Workflow> workflow,
                                  std::shared_ptr<const Work> work,
                                  const WorkStatus& status) override {
        EXPECT_NE(workflow, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        // Keeps a bare address, meant for comparison with a work the test holds itself; it does
        // not keep the work alive.
        works_.push_back(work.get());
        statuses_.push_back(status);
        changed_.notify_all();
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_.size();
    }
    const Work* WorkAt(std::size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Throws std::out_of_range for a report that has not arrived, so callers wait for the
        // count first.
        return works_.at(i);
    }
    WorkStatus StatusAt(std::size_t i) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_.at(i);
    }
    bool WaitForCount(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping, so reports that came before the call count too.
        // The result is false after the timeout.
        return changed_.wait_for(lock, testing::kSafetyTimeout,
                                 [&] { return statuses_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<const Work*> works_;
    std::vector<WorkStatus> statuses_;
};

// Every case runs on a pool of 1, 2 and 4 threads.
class WorkflowTest : public ::testing::TestWithParam<int> {
protected:
    std::shared_ptr<TestWork> Leaf(const std::string& name, std::vector<R> results) {
        return TestWork::Create(name, TestWork::Returns(std::move(results)), &log);
    }
    std::shared_ptr<TestWork> Leaf(const std::string& name, TestWork::Task task) {
        return TestWork::Create(name, std::move(task), &log);
    }
    // A leaf that blocks on its first run until interrupted or released, then returns `then`.
    std::shared_ptr<TestWork> BlockingLeaf(const std::string& name, R then = R::Success) {
        return Leaf(name, [then](TestWork& work, int run) {
            // The first run returns what the blocking gave: Success when released, Interrupted
            // when interrupted. The `then` result applies from the second run on.
            if (run == 1) return work.BlockUntilInterruptedOrReleased();
            return WorkStatus(then);
        });
    }
    std::shared_ptr<Workflow> Create(std::shared_ptr<Work> root, std::size_t maxRunning) {
        workflow = StandardWorkflow::Create(std::move(root), *manager, maxRunning);
        // Registered before the caller can start the workflow, so the first retryable error cannot
        // be missed.
        workflow->AddRetryableErrorCallback(retryable);
        return workflow;
    }
    std::vector<std::string> Started() const {
        std::vector<std::string> started;
        for (const auto& event : log.Events()) {
            // rfind with position 0 is a prefix test, and 6 is the length of "start ". "start a1"
            // yields "a1", while "end a1" is skipped. A leaf that ran twice is listed twice.
            if (event.rfind("start ", 0) == 0) started.push_back(event.substr(6));
        }
        return started;
    }
    bool WaitForStarted(std::size_t count) const {
        return log.WaitFor([count](const std::vector<std::string>& events) {
            return static_cast<std::size_t>(
                       std::count_if(events.begin(), events.end(),
                                     [](auto& e) { return e.rfind("start ", 0) == 0; })) >= count;
        });
    }
    // A test that stops at a failed assertion may leave leaves blocked. Killing the workflow wakes
    // them, so their threads need not sit out the safety timeout before the pool is destroyed.
    void TearDown() override {
        // The pool drops what is still queued; running leaves are interrupted first.
        if (workflow) workflow->Kill(WorkStatus(R::Error));
        manager.reset();
    }

    // Members are destroyed in reverse order, so the log and the recorders outlive the manager and
    // the workflow declared after them. Leaves hold a plain pointer to the log, and callbacks are
    // handed out by reference.
    EventLog log;
    StatusRecorder root;
    RetryableErrorRecorder retryable;
    std::unique_ptr<AsioWorkManager> manager = std::make_unique<AsioWorkManager>(GetParam(), false);
    std::shared_ptr<Workflow> workflow;
};

INSTANTIATE_TEST_SUITE_P(Threads, WorkflowTest, ::testing::Values(1, 2, 4),
                         [](const auto& info) { return std::to_string(info.param) + "threads"; });

TEST_P(WorkflowTest, SequenceQueuesTheNextChildOnlyAfterTheFirstSucceeds) {
    auto sequence = std::make_shared<SequentialWork>(root.Callback(), 2);
    sequence->AddWorkToSequence(Leaf("a", {R::Success}));
    sequence->AddWorkToSequence(Leaf("b", {R::Success}));
    Create(sequence, 4);
    EXPECT_EQ(workflow->GetState(), S::NotStarted);
    EXPECT_FALSE(workflow->HasStarted());
    ASSERT_TRUE(workflow->Start());
    EXPECT_FALSE(workflow->Start());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    // The limit of 4 would let both leaves run at once, so it is the sequence that must hold b
    // back until a has ended.
    EXPECT_EQ(log.Events(), (std::vector<std::string>{"start a", "end a", "start b", "end b"}));
    // Read right after the root's report without another wait, so the workflow has to be Finished
    // by the time that report can be seen.
    EXPECT_EQ(workflow->GetState(), S::Finished);
    EXPECT_TRUE(workflow->HasEnded());
    EXPECT_FALSE(workflow->Interrupt());
    EXPECT_FALSE(workflow->Resume());
    EXPECT_FALSE(workflow->Retry());
}

TEST_P(WorkflowTest, QueueDispatchesTheSmallestTreeSequenceFirst) {
    // Parallel [ [a1, a2], [b1, b2] ] with one leaf at a time: a2 is queued after b1 but comes
    // first in the tree, so it runs first.
    auto set = std::make_shared<ParallelWork>(root.Callback(), 2);
    for (const std::string prefix : {"a", "b"}) {
        auto sequence = std::make_shared<SequentialWork>(2);
        sequence->AddWorkToSequence(Leaf(prefix + "1", {R::Success}));
        sequence->AddWorkToSequence(Leaf(prefix + "2", {R::Success}));
        set->AddWork(sequence);
    }
    Create(set, 1);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(root.WaitForCount(1));
    // When a1 ends, b1 is already waiting and a2 joins it. A first-in, first-out queue would give
    // a1, b1, a2, b2.
    EXPECT_EQ(Started(), (std::vector<std::string>{"a1", "a2", "b1", "b2"}));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
}

TEST_P(WorkflowTest, MaxRunningBoundsDispatchAndCompletionsDispatchTheNextSmallest) {
    auto set = std::make_shared<ParallelWork>(root.Callback(), 5);
    std::vector<std::shared_ptr<TestWork>> leaves;
    std::atomic<int> running{0}, maxSeen{0};
    for (int i = 0; i < 5; ++i) {
        leaves.push_back(Leaf(std::to_string(i), [&](TestWork& work, int) {
            const int now = ++running;
            int seen = maxSeen.load();
            // Raises maxSeen to `now` unless another thread has stored as much or more. A failed
            // exchange reloads `seen`, so the condition is tested again with the current value:
            // with now = 1 and seen turned into 2, the loop ends.
            while (now > seen && !maxSeen.compare_exchange_weak(seen, now)) {
            }
            WorkStatus status = work.BlockUntilInterruptedOrReleased();
            --running;
            return status;
        }));
        set->AddWork(leaves.back());
    }
    Create(set, 2);
    ASSERT_TRUE(workflow->Start());
    // The smaller of thread count and maxRunning: 1 on one thread, 2 on two and still 2 on four.
    // Waiting for more starts than this would run into the timeout.
    const std::size_t parallel = std::min(GetParam(), 2);
    ASSERT_TRUE(WaitForStarted(parallel));
    EXPECT_EQ(Started().size(), parallel);  // nothing beyond maxRunning was dispatched
    struct Step {
        int release;
        int nextStart;  // -1: none to wait for
    };
    // With two threads or more the leaves are released out of order; each completion still
    // dispatches the smallest queued leaf.
    const std::vector<Step> steps =
        GetParam() >= 2 ? std::vector<Step>{{1, 2}, {0, 3}, {3, 4}, {2, -1}, {4, -1}}
                        : std::vector<Step>{{0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.release);
        // On one thread nextStart is -1 in each step, so this is the wait that sees the previous
        // release bring on the next leaf.
        ASSERT_TRUE(log.WaitForCount("start " + std::to_string(step.release), 1));
        leaves[step.release]->Release();
        if (step.nextStart >= 0) {
            ASSERT_TRUE(log.WaitForCount("start " + std::to_string(step.nextStart), 1));
        }
    }
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    auto started = Started();
    ASSERT_EQ(started.size(), 5u);
    // Leaves 0 and 1 may be dispatched together and log their starts in either order, so these two
    // are sorted. From the third on, each start follows a particular release and the order is
    // fixed.
    std::sort(started.begin(), started.begin() + 2);
    EXPECT_EQ(started, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    EXPECT_LE(maxSeen.load(), 2);
}

TEST_P(WorkflowTest, InterruptStopsRunningLeavesAndResumeRunsThemAgainFromAReset) {
    auto set = std::make_shared<ParallelWork>(root.Callback(), 3);
    std::vector<std::shared_ptr<TestWork>> leaves;
    std::atomic<int> secondRunsWhileNotRunning{0};
    std::atomic<int> secondRunsInterrupted{0};
    std::atomic<bool> resumed{false};
    for (int i = 0; i < 3; ++i) {
        leaves.push_back(Leaf(std::to_string(i), [&, this](TestWork& work, int) {
            // A leaf interrupted before its task started runs it for the first time after the
            // resume: block only before it.
            if (!resumed.load()) return work.BlockUntilInterruptedOrReleased();
            // Checks made from inside a leaf that runs after the resume: the state must already be
            // Running and the leaf's interruption flag already cleared.
            if (workflow->GetState() != S::Running) ++secondRunsWhileNotRunning;
            if (work.Interrupted()) ++secondRunsInterrupted;
            return WorkStatus(R::Success);
        }));
        set->AddWork(leaves.back());
    }
    StatusRecorder leafReports;
    for (auto& leaf : leaves) leaf->AddCompleteCallback(leafReports.Callback());
    Create(set, 3);
    ASSERT_TRUE(workflow->Start());
    // Leaf 0 comes first in the tree, so it starts even on one thread, where the other two cannot
    // start until it returns.
    ASSERT_TRUE(log.WaitForCount("start 0", 1));
    ASSERT_TRUE(workflow->Interrupt());
    EXPECT_EQ(workflow->GetState(), S::Interrupted);
    EXPECT_TRUE(workflow->IsInterrupted());
    EXPECT_FALSE(workflow->Interrupt());
    EXPECT_FALSE(workflow->Retry());
    // All three were dispatched; each reports Interrupted, whether its task had started or not.
    ASSERT_TRUE(leafReports.WaitForCount(3));
    for (const auto& status : leafReports.Statuses()) EXPECT_EQ(status.result, R::Interrupted);
    for (auto& leaf : leaves) EXPECT_GE(leaf->InterruptCalls(), 1);
    // An interruption is no end of the run: the leaves have reported, but the root has not.
    EXPECT_EQ(root.Count(), 0u);

    // Must be set before Resume, or a leaf that the resume starts could still see false and block
    // again with nobody to release it.
    resumed = true;
    ASSERT_TRUE(workflow->Resume());
    EXPECT_FALSE(workflow->Resume());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    EXPECT_EQ(workflow->GetState(), S::Finished);
    // At most one run blocked before the interrupt plus one after the resume. A leaf that had not
    // started by then runs once.
    for (auto& leaf : leaves) EXPECT_LE(leaf->Runs(), 2) << leaf->Name();
    EXPECT_EQ(log.Count("start 0"), 2u);  // the first leaf always started before the interrupt
    EXPECT_EQ(secondRunsWhileNotRunning.load(), 0);
    EXPECT_EQ(secondRunsInterrupted.load(), 0);
    // Three Interrupted reports from the first round and three successes from the second.
    EXPECT_EQ(leafReports.Count(), 6u);
}

TEST_P(WorkflowTest, RetryableErrorIsReportedOnceAndRetryRunsTheLeafAgain) {
    // [a, b] in sequence: a fails retryably once; after Retry, b does the same once.
    auto sequence = std::make_shared<SequentialWork>(root.Callback(), 2);
    auto a = Leaf("a", {R::RetryableError, R::Success});
    auto b = Leaf("b", {R::RetryableError, R::Success});
    sequence->AddWorkToSequence(a);
    sequence->AddWorkToSequence(b);
    Create(sequence, 2);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(retryable.WaitForCount(1));
    EXPECT_EQ(retryable.WorkAt(0), a.get());
    EXPECT_EQ(retryable.StatusAt(0).result, R::RetryableError);
    // A plain leaf has no retries of its own, so the status does not ask for one; the workflow
    // stops and waits for its owner to call Retry.
    EXPECT_FALSE(retryable.StatusAt(0).retry);
    EXPECT_EQ(workflow->GetState(), S::RetryableError);
    EXPECT_TRUE(workflow->HasRetryableError());
    // Resume undoes an interruption and there is none; a retryable error needs Retry.
    EXPECT_FALSE(workflow->Resume());

    ASSERT_TRUE(workflow->Retry());
    ASSERT_TRUE(retryable.WaitForCount(2));
    EXPECT_EQ(retryable.WorkAt(1), b.get());
    ASSERT_TRUE(workflow->Retry());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    // The second run of a comes before the first of b, so the retry repeats the failed leaf and
    // does not skip ahead.
    EXPECT_EQ(Started(), (std::vector<std::string>{"a", "a", "b", "b"}));
    EXPECT_EQ(retryable.Count(), 2u);
}

TEST_P(WorkflowTest, SecondRetryableErrorWhileUnhandledCallsNoCallback) {
    // On one thread the second leaf cannot start while the first waits for it, so the meeting
    // point below would run into the timeout.
    if (GetParam() < 2) GTEST_SKIP() << "needs two leaves running at once";
    auto set = std::make_shared<ParallelWork>(root.Callback(), 2);
    std::atomic<int> started{0};
    std::mutex mutex;
    std::condition_variable bothStarted;
    auto task = [&](TestWork&, int run) {
        if (run > 1) return WorkStatus(R::Success);
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        bothStarted.notify_all();
        // Holds each first run until both leaves have started, so that both fail in the same
        // round. Later runs return at once, because the meeting happens once.
        bothStarted.wait_for(lock, testing::kSafetyTimeout, [&] { return started == 2; });
        return WorkStatus(R::RetryableError);
    };
    auto a = Leaf("a", task);
    auto b = Leaf("b", task);
    set->AddWork(a);
    set->AddWork(b);
    StatusRecorder leafReports;
    a->AddCompleteCallback(leafReports.Callback());
    b->AddCompleteCallback(leafReports.Callback());
    Create(set, 2);
    ASSERT_TRUE(workflow->Start());
    // Waits on the leaves' own reports, since the workflow's callback is expected once and could
    // not show that the second error has arrived.
    ASSERT_TRUE(leafReports.WaitForCount(2));
    EXPECT_EQ(retryable.Count(), 1u);
    EXPECT_EQ(workflow->GetState(), S::RetryableError);
    // One Retry covers both failures: each leaf runs a second time although the owner was told
    // about one error.
    ASSERT_TRUE(workflow->Retry());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    EXPECT_EQ(a->Runs(), 2);
    EXPECT_EQ(b->Runs(), 2);
    EXPECT_EQ(retryable.Count(), 1u);
}

TEST_P(WorkflowTest, AFailureOfALeafCutShortByAnErrorIsNoNewErrorAfterTheRetry) {
    if (GetParam() < 2) GTEST_SKIP() << "needs two leaves running at once";
    auto set = std::make_shared<ParallelWork>(root.Callback(), 2);
    std::mutex mutex;
    std::condition_variable changed;
    bool bStarted = false;
    bool release = false;
    auto a = Leaf("a", [&](TestWork&, int run) {
        if (run > 1) return WorkStatus(R::Success);
        std::unique_lock<std::mutex> lock(mutex);
        // Lets a fail when b is known to be running, so that b is caught in the middle of its
        // first run.
        changed.wait_for(lock, testing::kSafetyTimeout, [&] { return bStarted; });
        return WorkStatus(R::RetryableError);
    });
    // Still failing when the retry comes: its report arrives after it.
    auto b = Leaf("b", [&](TestWork&, int run) {
        if (run > 1) return WorkStatus(R::Success);
        std::unique_lock<std::mutex> lock(mutex);
        bStarted = true;
        changed.notify_all();
        changed.wait_for(lock, testing::kSafetyTimeout, [&] { return release; });
        return WorkStatus(R::RetryableError);
    });
    set->AddWork(a);
    set->AddWork(b);
    Create(set, 2);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(retryable.WaitForCount(1));
    // Called while b is still held in its first run. Releasing b after this makes its
    // RetryableError arrive when the error has already been handled.
    ASSERT_TRUE(workflow->Retry());
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    EXPECT_EQ(a->Runs(), 2);
    EXPECT_EQ(b->Runs(), 2);
    // The late error of b is not reported and needs no second Retry: b simply runs again and
    // succeeds, hence two runs and one report.
    EXPECT_EQ(retryable.Count(), 1u);
}

TEST_P(WorkflowTest, StateMachineAroundARetryableError) {
    auto leaf = Leaf("leaf", {R::RetryableError, R::Success});
    leaf->AddCompleteCallback(root.Callback());
    Create(leaf, 1);
    EXPECT_FALSE(workflow->Interrupt());
    EXPECT_FALSE(workflow->Resume());
    EXPECT_FALSE(workflow->Retry());
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(retryable.WaitForCount(1));
    struct Step {
        std::string op;
        bool accepted;
        S state;
    };
    // Interruption and error are separate parts of the state. Resume clears the first and Retry
    // the second, so InterruptedWithRetryableError leads to RetryableError or to Interrupted,
    // depending on which comes first. The leaf runs again when both are gone, which is the last
    // step.
    const std::vector<Step> steps = {
        {"Resume", false, S::RetryableError},
        {"Interrupt", true, S::InterruptedWithRetryableError},
        {"Interrupt", false, S::InterruptedWithRetryableError},
        {"Resume", true, S::RetryableError},
        {"Interrupt", true, S::InterruptedWithRetryableError},
        {"Retry", true, S::Interrupted},
        {"Retry", false, S::Interrupted},
        {"Start", false, S::Interrupted},
        {"Resume", true, S::Running},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.op);
        bool accepted = false;
        if (step.op == "Resume") accepted = workflow->Resume();
        if (step.op == "Interrupt") accepted = workflow->Interrupt();
        if (step.op == "Retry") accepted = workflow->Retry();
        if (step.op == "Start") accepted = workflow->Start();
        EXPECT_EQ(accepted, step.accepted);
        // After the last step the leaf may already have finished, so the state could be Running or
        // Finished by now and is not compared.
        if (step.state != S::Running) {
            EXPECT_EQ(workflow->GetState(), step.state);
        }
    }
    // The leaf is itself the root, so its callback sees the retryable error as well as the later
    // success.
    ASSERT_TRUE(root.WaitForCount(2));
    EXPECT_EQ(root.Statuses()[0].result, R::RetryableError);
    EXPECT_EQ(root.Statuses()[1].result, R::Success);
    EXPECT_EQ(workflow->GetState(), S::Finished);
    EXPECT_EQ(leaf->Runs(), 2);
    EXPECT_EQ(retryable.Count(), 1u);
}

TEST_P(WorkflowTest, ErrorDeepInTheTreeFinishesAtOnceAndInterruptsTheOthers) {
    auto top = std::make_shared<SequentialWork>(root.Callback(), 2);
    auto set = std::make_shared<ParallelWork>(root.Callback(), 3);
    auto data = WorkErrorData::Create("fatal");
    auto bad = Leaf("bad", [data](TestWork&, int) { return WorkStatus(R::Error, data); });
    auto x = BlockingLeaf("x");
    auto y = BlockingLeaf("y");
    auto tail = Leaf("tail", {R::Success});
    set->AddWork(bad);
    set->AddWork(x);
    set->AddWork(y);
    top->AddWorkToSequence(set);
    top->AddWorkToSequence(tail);
    StatusRecorder others;
    x->AddCompleteCallback(others.Callback());
    y->AddCompleteCallback(others.Callback());
    Create(top, 4);
    ASSERT_TRUE(workflow->Start());
    // The set's report and the top's both reach the recorder shared as the root's callback.
    ASSERT_TRUE(root.WaitForCount(2));
    ASSERT_TRUE(others.WaitForCount(2));
    EXPECT_EQ(workflow->GetState(), S::Finished);
    for (const auto& status : root.Statuses()) {
        EXPECT_EQ(status.result, R::Error);
        // Compares pointers: the set and the sequence above it must pass on the very data object
        // of the failed leaf.
        EXPECT_EQ(status.data, data);
    }
    for (const auto& status : others.Statuses()) EXPECT_EQ(status.result, R::Interrupted);
    // A bound, because the error may come before these leaves have started. They report
    // Interrupted either way.
    EXPECT_LE(x->Runs(), 1);
    EXPECT_LE(y->Runs(), 1);
    EXPECT_EQ(tail->Runs(), 0);
    EXPECT_EQ(retryable.Count(), 0u);
}

TEST_P(WorkflowTest, KillInterruptsRunningLeavesAndTellsTheRootOnce) {
    auto set = std::make_shared<ParallelWork>(root.Callback(), 3);
    StatusRecorder leafReports;
    std::vector<std::shared_ptr<TestWork>> leaves;
    for (int i = 0; i < 3; ++i) {
        leaves.push_back(BlockingLeaf(std::to_string(i)));
        leaves.back()->AddCompleteCallback(leafReports.Callback());
        set->AddWork(leaves.back());
    }
    Create(set, 3);
    ASSERT_TRUE(workflow->Start());
    // On one thread a single leaf can start while it blocks, so the test cannot wait for more than
    // one.
    ASSERT_TRUE(WaitForStarted(1));
    auto data = WorkErrorData::Create("cancelled");
    // The cast allows the Kill without a status to be called on the concrete class, to check that
    // it too is refused after the first kill.
    auto* standard = dynamic_cast<StandardWorkflow*>(workflow.get());
    ASSERT_NE(standard, nullptr);
    ASSERT_TRUE(workflow->Kill(WorkStatus(R::Error, data)));
    EXPECT_EQ(workflow->GetState(), S::Killed);
    EXPECT_TRUE(workflow->HasEnded());
    // Counted without a wait, so Kill has to tell the root before it returns.
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].data, data);
    EXPECT_FALSE(workflow->Kill(WorkStatus(R::Error, data)));
    EXPECT_FALSE(standard->Kill());
    ASSERT_TRUE(leafReports.WaitForCount(3));
    for (const auto& status : leafReports.Statuses()) EXPECT_EQ(status.result, R::Interrupted);
    for (auto& leaf : leaves) EXPECT_LE(leaf->Runs(), 1);
    // Checked again after the interrupted leaves have reported, as their reports must not produce
    // a second one from the root.
    EXPECT_EQ(root.Count(), 1u);
    EXPECT_FALSE(workflow->Resume());
}

TEST_P(WorkflowTest, LimitedRetrySequenceRetriesThenWaitsForTheOwner) {
    auto sequence = std::make_shared<LimitedRetrySequentialWork>(root.Callback(), 2, 2);
    auto first = Leaf("first", {R::Success});
    // Each failure makes the sequence start over from its first child. With a limit of 2, rounds 1
    // to 3 end in Failure and use up the retries, so both leaves have run three times when the
    // owner is asked. The owner's Retry brings round 4, where this leaf succeeds.
    auto check = Leaf("check", {R::Failure, R::Failure, R::Failure, R::Success});
    sequence->AddWorkToSequence(first);
    sequence->AddWorkToSequence(check);
    Create(sequence, 2);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(retryable.WaitForCount(1));
    // The sequence is reported, not the leaf that failed in it, and its RetryableError takes the
    // place of the leaf's Failure.
    EXPECT_EQ(retryable.WorkAt(0), sequence.get());
    EXPECT_EQ(retryable.StatusAt(0).result, R::RetryableError);
    EXPECT_FALSE(retryable.StatusAt(0).retry);
    EXPECT_EQ(first->Runs(), 3);
    EXPECT_EQ(check->Runs(), 3);
    ASSERT_TRUE(workflow->Retry());
    ASSERT_TRUE(root.WaitForCount(2));  // the retryable error, then the success
    // Success at index 1 also shows that the retries the sequence made by itself were not
    // announced to the root.
    EXPECT_EQ(root.Statuses()[1].result, R::Success);
    EXPECT_EQ(first->Runs(), 4);
    EXPECT_EQ(check->Runs(), 4);
    EXPECT_EQ(workflow->GetState(), S::Finished);
}

TEST_P(WorkflowTest, ExceptionInCompletionProcessingKillsTheWorkflow) {
    auto sequence = std::make_shared<SequentialWork>(root.Callback(), 2);
    auto a = Leaf("a", {R::Success});
    auto b = Leaf("b", {R::Success});
    // Thrown while a's completion is processed, not by its task. The leaf has succeeded, yet the
    // workflow must be killed and b must not run.
    WorkCompleteCallbackRoute throwing([](std::shared_ptr<const Work>, const WorkStatus&) {
        throw std::runtime_error("callback failed");
    });
    a->AddCompleteCallback(throwing);
    sequence->AddWorkToSequence(a);
    sequence->AddWorkToSequence(b);
    Create(sequence, 2);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(workflow->GetState(), S::Killed);
    const WorkStatus status = root.Statuses()[0];
    EXPECT_EQ(status.result, R::Error);
    ASSERT_NE(status.data, nullptr);
    // The root's status carries the exception, and its summary is the type, not the text "callback
    // failed".
    EXPECT_EQ(status.data->ErrorSummary(), Exception::Type(std::runtime_error("")));
    EXPECT_EQ(b->Runs(), 0);
}

// Builds `total` leaves lazily and tracks how many are alive at once.
class TrackingLazyWork : public LazyParallelWork {
public:
    TrackingLazyWork(WorkCompleteCallback& callback, std::size_t capacity, int total, EventLog& log)
        : LazyParallelWork(callback, capacity), total_(total), log_(log) {}
    std::shared_ptr<Work> ConstructNextChild() override {
        // Null tells the base class that there are no more children.
        if (built_ >= total_) return nullptr;
        const int alive = ++alive_;
        // Loading and storing are two steps, so this relies on calls to this method not
        // overlapping, just as built_ does.
        maxAlive = std::max(maxAlive.load(), alive);
        auto child = TestWork::Create(
            std::to_string(built_++),
            [this](TestWork&, int) {
                // A child counts as alive from its construction until its task runs, so children
                // that are built but still queued are included.
                --alive_;
                return WorkStatus(R::Success);
            },
            &log_);
        return child;
    }
    std::atomic<int> maxAlive{0};

private:
    const int total_;
    EventLog& log_;
    int built_ = 0;  // guarded by the composite's mutex
    std::atomic<int> alive_{0};
};

TEST_P(WorkflowTest, LazyParallelRunsEveryChildWithinItsCapacity) {
    auto lazy = std::make_shared<TrackingLazyWork>(root.Callback(), 2, 6, log);
    Create(lazy, 4);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    auto started = Started();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    // The workflow would allow 4 leaves at once, so the bound of 2 must come from the composite's
    // own capacity.
    EXPECT_LE(lazy->maxAlive.load(), 2);
}

TEST_P(WorkflowTest, DeferredWorkRunsWhatAnEarlierSiblingAssigned) {
    auto sequence = std::make_shared<SequentialWork>(root.Callback(), 2);
    auto deferred = DeferredWork::Create(root.Callback());
    auto producer = Leaf("producer", {R::Success});
    auto produced = Leaf("produced", {R::Success});
    // A leaf's own callbacks are called before its parent hears of the completion, so the work is
    // assigned before the sequence moves on to the deferred one.
    WorkCompleteCallbackRoute assign([&](std::shared_ptr<const Work>, const WorkStatus&) {
        EXPECT_TRUE(deferred->AssignWork(produced));
    });
    producer->AddCompleteCallback(assign);
    sequence->AddWorkToSequence(producer);
    sequence->AddWorkToSequence(deferred);
    Create(sequence, 2);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(root.WaitForCount(2));  // the deferred work, then the sequence
    EXPECT_EQ(Started(), (std::vector<std::string>{"producer", "produced"}));
    // The produced leaf was not in the tree when the workflow started, yet it must have a position
    // in it by the time it has run.
    EXPECT_EQ(produced->TreeSequence(), (std::vector<std::size_t>{0, 0}));
    EXPECT_EQ(workflow->GetState(), S::Finished);
}

TEST_P(WorkflowTest, FailureOfTheRootFinishesTheWorkflow) {
    auto conditional = std::make_shared<ConditionalWork>(root.Callback());
    conditional->SetIfConditionWork(Leaf("if", {R::Failure}));
    conditional->SetThenStatementWork(Leaf("then", {R::Success}));
    // The Failure of the condition selects this branch and does not end the run. The Failure of
    // this branch then becomes the result of the whole tree.
    conditional->SetElseStatementWork(Leaf("else", {R::Failure}));
    Create(conditional, 1);
    ASSERT_TRUE(workflow->Start());
    ASSERT_TRUE(root.WaitForCount(1));
    EXPECT_EQ(root.Statuses()[0].result, R::Failure);
    EXPECT_EQ(workflow->GetState(), S::Finished);
    EXPECT_EQ(Started(), (std::vector<std::string>{"if", "else"}));
}

TEST_P(WorkflowTest, StartFailureLeavesTheWorkflowNotStarted) {
    auto conditional = std::make_shared<ConditionalWork>(root.Callback());
    conditional->SetIfConditionWork(Leaf("if", {R::Success}));
    Create(conditional, 1);
    // With just the condition set, Start throws to its caller, and the state must be as if it had
    // not been called.
    EXPECT_THROW(workflow->Start(), std::logic_error);
    EXPECT_EQ(workflow->GetState(), S::NotStarted);
}

// A leaf that retries a first retryable error at once and returns Interrupted when it sees the
// interruption flag; each leaf must succeed exactly once however the run is interrupted.
class FlakyLeaf : public LimitedRetrySimpleWork {
public:
    FlakyLeaf(bool flaky, std::atomic<int>& successes)
        : LimitedRetrySimpleWork(1), flaky_(flaky), successes_(successes) {}
    WorkStatus ExecuteTask() override {
        // Checked before anything is counted, so a run cut short here leaves no success behind and
        // can be repeated.
        if (Interrupted()) return WorkStatus(R::Interrupted);
        // exchange returns the old value, so a flaky leaf fails on its first uninterrupted run
        // alone. The flag is not cleared by anything in this class, so later runs go on to
        // succeed, and one retry is enough.
        if (flaky_ && !failedOnce_.exchange(true)) return WorkStatus(R::RetryableError);
        ++successes_;
        return WorkStatus(R::Success);
    }
    void InterruptTask() override {}

private:
    const bool flaky_;
    std::atomic<bool> failedOnce_{false};
    std::atomic<int>& successes_;
};

// Runs under ThreadSanitizer: a wide tree of every composite kind with the owner interrupting
// and resuming the run from another thread the whole time.
TEST_P(WorkflowTest, MixedTreeUnderConcurrentInterruptsRunsEveryLeafOnce) {
    constexpr int kBranches = 6;
    // Each branch has five counted leaves: one at the start, two in the inner set, the condition
    // and its then part. The else part is a NoOpWork without a counter. That makes 6 * 5 = 30
    // counters, created up front because atomics cannot be moved when a vector grows.
    std::vector<std::atomic<int>> successes(kBranches * 5);
    // The fixed seed picks the same flaky leaves in each run, so what varies is the timing.
    std::mt19937 random(7);
    StatusRecorder branchReports;
    int next = 0;
    // Takes the next counter for each new leaf, so a leaf that ran twice or not at all shows up
    // under its own index.
    auto leaf = [&](bool flaky) { return std::make_shared<FlakyLeaf>(flaky, successes[next++]); };
    auto top = std::make_shared<ParallelWork>(root.Callback(), kBranches);
    std::vector<std::shared_ptr<DeferredWork>> deferred;
    for (int i = 0; i < kBranches; ++i) {
        auto branch = std::make_shared<SequentialWork>(branchReports.Callback(), 3);
        branch->AddWorkToSequence(leaf(random() % 2 == 0));
        auto inner = std::make_shared<ParallelWork>(branchReports.Callback(), 2);
        inner->AddWork(leaf(random() % 2 == 0));
        inner->AddWork(leaf(false));
        branch->AddWorkToSequence(inner);
        auto conditional = std::make_shared<ConditionalWork>(branchReports.Callback());
        conditional->SetIfConditionWork(leaf(false));
        conditional->SetThenStatementWork(leaf(true));
        conditional->SetElseStatementWork(NoOpWork::Create());
        branch->AddWorkToSequence(conditional);
        top->AddWork(branch);
    }
    ASSERT_EQ(next, kBranches * 5);
    Create(top, 3);
    ASSERT_TRUE(workflow->Start());
    std::thread owner([this] {
        for (int i = 0; i < 2000 && !workflow->HasEnded(); ++i) {
            workflow->Interrupt();
            std::this_thread::yield();
            workflow->Resume();
        }
        // Makes sure the run is not left interrupted when the loop ends, or the wait for the root
        // would time out.
        workflow->Resume();
    });
    // The result is kept and asserted after the join: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    const bool ended = root.WaitForCount(1);
    owner.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    EXPECT_EQ(workflow->GetState(), S::Finished);
    for (int i = 0; i < kBranches * 5; ++i) EXPECT_EQ(successes[i].load(), 1) << "leaf " << i;
    EXPECT_EQ(retryable.Count(), 0u);
}

// A leaf made ready by a finished one runs on the same thread, but only so many in a row: then
// the thread goes back to the pool, and another workflow on the same single thread gets a turn.
TEST(WorkflowSharingTest, WorkflowsOnOneThreadTakeTurns) {
    // Two full turns plus one leaf, so the first workflow cannot finish within its second turn.
    constexpr std::size_t kLeaves = 2 * WorkflowRunner::kMaxRunsInARow + 1;
    EventLog log;
    // Sized at once, since a recorder holds a mutex and cannot be moved as a growing vector would
    // need.
    std::vector<StatusRecorder> roots(2);
    AsioWorkManager manager(1, false);
    std::vector<std::shared_ptr<Workflow>> workflows;
    std::shared_ptr<TestWork> gate;
    for (const std::string name : {"a", "b"}) {
        auto sequence =
            std::make_shared<SequentialWork>(roots[workflows.size()].Callback(), kLeaves);
        for (std::size_t i = 1; i <= kLeaves; ++i) {
            const std::string leaf = name + std::to_string(i);
            if (leaf == "a1") {
                // Holds the thread until b has queued its first leaf behind it.
                gate = TestWork::Create(
                    leaf,
                    [](TestWork& work, int) { return work.BlockUntilInterruptedOrReleased(); },
                    &log);
                sequence->AddWorkToSequence(gate);
            } else {
                sequence->AddWorkToSequence(TestWork::Create(leaf, TestWork::Succeeds(), &log));
            }
        }
        workflows.push_back(StandardWorkflow::Create(sequence, manager, 1));
    }
    ASSERT_TRUE(workflows[0]->Start());
    ASSERT_TRUE(log.WaitForCount("start a1", 1));
    // The thread is held by a1, so b's first leaf has to queue up. Without the gate, a might get
    // through several turns before b was even started.
    ASSERT_TRUE(workflows[1]->Start());
    gate->Release();
    ASSERT_TRUE(roots[0].WaitForCount(1));
    ASSERT_TRUE(roots[1].WaitForCount(1));
    EXPECT_EQ(roots[0].Statuses()[0].result, R::Success);
    EXPECT_EQ(roots[1].Statuses()[0].result, R::Success);
    const auto events = log.Events();
    // Gives the position of an event in the log. A missing event gives events.size(), which sorts
    // after any that happened.
    const auto at = [&](const std::string& event) {
        return std::find(events.begin(), events.end(), event) - events.begin();
    };
    const std::string lastOfFirstTurn = "a" + std::to_string(WorkflowRunner::kMaxRunsInARow);
    const std::string firstOfSecondTurn = "a" + std::to_string(WorkflowRunner::kMaxRunsInARow + 1);
    // a runs its first turn, b its own, then a again.
    EXPECT_LT(at("end " + lastOfFirstTurn), at("start b1"));
    // With a limit of n in a row, a1 to an run first, then b1, and a(n + 1) has to wait until b
    // has had its turn.
    EXPECT_LT(at("start b1"), at("start " + firstOfSecondTurn));
    // Two workflows with kLeaves leaves each, and two events for each leaf, its start and its end.
    EXPECT_EQ(events.size(), 4 * kLeaves);
}

}  // namespace
}  // namespace qrn
