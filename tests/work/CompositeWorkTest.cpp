/*
 * Checks how composite works (sequences, parallel sets, lazy sets, conditionals, deferred works
 * and retrying sequences) schedule their children and turn child results into one status of their
 * own. Each test builds a tree of scripted leaves and queues its root. The workflow collects the
 * leaves that are ready, and the test runs them one at a time, so every completion happens at a
 * known point. Running a leaf reports to its parent, which queues more leaves or completes.
 * Results are then read from the event log, the status recorder and the workflow's own record of
 * queued sequences and completions.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qrn/work/ConditionalWork.h"
#include "qrn/work/DeferredWork.h"
#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/LimitedRetrySequentialWork.h"
#include "qrn/work/NoOpWork.h"
#include "qrn/work/ParallelWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/WorkErrorData.h"

#include <gtest/gtest.h>

#include "WorkTestSupport.h"

namespace qrn {
namespace {

using R = WorkResult;
using testing::EventLog;
using testing::ManualWorkflow;
using testing::StatusRecorder;
using testing::TestWork;
using Sequence = std::vector<std::size_t>;

// Builds a tree on a ManualWorkflow; the test runs the queued leaves one by one.
class CompositeWorkTest : public ::testing::Test {
protected:
    // The results are used one per run, so {Interrupted, Success} describes a leaf that has to run
    // twice. A single entry also serves a leaf that is run again, as the retry test does with its
    // first child.
    std::shared_ptr<TestWork> Leaf(const std::string& name, std::vector<R> results) {
        return TestWork::Create(name, TestWork::Returns(std::move(results)), &log);
    }
    std::shared_ptr<TestWork> Leaf(const std::string& name, TestWork::Task task) {
        return TestWork::Create(name, std::move(task), &log);
    }
    // The workflow is assigned before queueing, the order that every test here keeps. The
    // parameter hides the fixture's recorder of the same name, so root means the work inside this
    // method.
    void Queue(const std::shared_ptr<Work>& root) {
        root->AssignWorkflow(workflow);
        root->QueueAvailableWork(workflow);
    }
    std::vector<std::string> QueuedNames() const {
        std::vector<std::string> names;
        for (const auto& work : workflow->queued) {
            // The cast is unchecked, so this may be called only while each queued work is a
            // TestWork. The deferred test, where a NoOpWork is queued, inspects the queue directly
            // instead.
            names.push_back(std::static_pointer_cast<TestWork>(work)->Name());
        }
        return names;
    }
    std::vector<std::string> Started() const {
        std::vector<std::string> started;
        for (const auto& event : log.Events()) {
            // rfind with position 0 matches only at the start of the event, and 6 is the length of
            // "start ". So "start child 0" gives "child 0", while "end child 0" is skipped.
            if (event.rfind("start ", 0) == 0) started.push_back(event.substr(6));
        }
        return started;
    }

    // Leaves are given the address of this log. Members are destroyed in reverse order, so the
    // workflow drops its queued leaves before the log goes away.
    EventLog log;
    StatusRecorder root;
    std::shared_ptr<ManualWorkflow> workflow = std::make_shared<ManualWorkflow>();
};

// Each case changes only the results of the middle child "b". Failure and Error both end the
// sequence before "c" and are reported unchanged, while Interrupted ends nothing and only makes
// "b" run again.
TEST_F(CompositeWorkTest, SequenceRunsChildrenInOrderAndStopsAtFailure) {
    struct Case {
        std::string name;
        std::vector<R> second;
        std::vector<std::string> started;
        R result;
    };
    const std::vector<Case> cases = {
        {"all succeed", {R::Success}, {"a", "b", "c"}, R::Success},
        {"second fails", {R::Failure}, {"a", "b"}, R::Failure},
        {"second errs", {R::Error}, {"a", "b"}, R::Error},
        {"second interrupted, then succeeds",
         {R::Interrupted, R::Success},
         {"a", "b", "b", "c"},
         R::Success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventLog caseLog;
        StatusRecorder recorder;
        auto sequence = std::make_shared<SequentialWork>(recorder.Callback(), 3);
        auto data = WorkErrorData::Create("payload");
        auto a = TestWork::Create("a", TestWork::Succeeds(), &caseLog);
        auto b = TestWork::Create("b", TestWork::Returns(c.second), &caseLog);
        // Only "c" carries data. The check for null data therefore proves that data is dropped in
        // the cases that reach "c"; in the two that stop at "b" there was none to pass on.
        auto last = TestWork::Create(
            "c", [data](TestWork&, int) { return WorkStatus(R::Success, data); }, &caseLog);
        sequence->AddWorkToSequence(a);
        sequence->AddWorkToSequence(b);
        sequence->AddWorkToSequence(last);
        // A new workflow for each case keeps queued leaves and recorded sequences from leaking
        // into the next one.
        auto flow = std::make_shared<ManualWorkflow>();
        sequence->AssignWorkflow(flow);
        sequence->QueueAvailableWork(flow);
        ASSERT_EQ(flow->queued.size(), 1u);  // only the first child
        while (!flow->queued.empty()) {
            // The leaf is copied out first because RunNext takes it off the queue, and an
            // interrupted one must be put back. In the last case "b" returns Interrupted, is
            // queued again, succeeds on its second run and lets "c" follow.
            auto work = flow->queued.front();
            const WorkStatus status = flow->RunNext();
            // The workflow would put an interrupted leaf back into its queue.
            if (status.result == R::Interrupted) flow->QueueSimpleWork(work);
        }
        std::vector<std::string> started;
        for (const auto& e : caseLog.Events()) {
            if (e.rfind("start ", 0) == 0) started.push_back(e.substr(6));
        }
        EXPECT_EQ(started, c.started);
        ASSERT_EQ(recorder.Count(), 1u);
        EXPECT_EQ(recorder.Statuses()[0].result, c.result);
        // A successful composite drops the data of its last child.
        EXPECT_EQ(recorder.Statuses()[0].data, nullptr);
        EXPECT_TRUE(sequence->IsCompleted());
        // Children of a sequence all get number 0, whatever their position, since one is queued at
        // a time. Children of a ParallelWork are numbered by position instead.
        for (const auto& s : flow->queuedSequences) EXPECT_EQ(s, Sequence{0});
    }
}

// Four distinct children go into a set constructed with 3, so that number is not an upper limit.
// Adding the same child twice must not queue it twice, or the set would wait for five reports.
TEST_F(CompositeWorkTest, ParallelQueuesAllChildrenAndSucceedsWhenAllDo) {
    auto set = std::make_shared<ParallelWork>(root.Callback(), 3);
    auto data = WorkErrorData::Create("leaf data");
    for (const char* name : {"a", "b", "c"}) {
        set->AddWork(Leaf(name, [data](TestWork&, int) { return WorkStatus(R::Success, data); }));
    }
    auto duplicate = Leaf("d", {R::Success});
    set->AddWork(duplicate);
    set->AddWork(duplicate);  // ignored
    Queue(set);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(workflow->queuedSequences, (std::vector<Sequence>{{0}, {1}, {2}, {3}}));
    // Completion order does not matter.
    std::reverse(workflow->queued.begin(), workflow->queued.end());
    workflow->RunNext();
    workflow->RunNext();
    workflow->RunNext();
    // Three of the four children have succeeded by now, and the set must stay silent until the
    // last one reports.
    EXPECT_EQ(root.Count(), 0u);
    workflow->RunNext();
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    EXPECT_EQ(root.Statuses()[0].data, nullptr);
}

TEST_F(CompositeWorkTest, ParallelFailureBecomesErrorAndLaterReportsAreIgnored) {
    auto set = std::make_shared<ParallelWork>(root.Callback(), 3);
    auto data = WorkErrorData::Create("mismatch");
    set->AddWork(Leaf("a", {R::Success}));
    set->AddWork(Leaf("b", [data](TestWork&, int) { return WorkStatus(R::Failure, data); }));
    set->AddWork(Leaf("c", {R::Success}));
    Queue(set);
    // Removing "a" leaves "b" and "c" in the queue, and "a" never reports. The set must therefore
    // complete on the failure of "b" alone, without waiting for the others.
    workflow->queued.erase(workflow->queued.begin());  // "a" stays running
    workflow->RunNext();                               // "b" fails
    ASSERT_EQ(root.Count(), 1u);
    // The result changes from Failure to Error on the way up, but the data object is passed on as
    // it is.
    EXPECT_EQ(root.Statuses()[0].result, R::Error);
    EXPECT_EQ(root.Statuses()[0].data, data);
    workflow->RunNext();  // "c" reports late
    EXPECT_EQ(root.Count(), 1u);
    EXPECT_TRUE(set->IsCompleted());
}

// Builds children named "child <i>" until `total` were built.
class CountingLazyWork : public LazyParallelWork {
public:
    CountingLazyWork(WorkCompleteCallback& callback, std::size_t capacity, int total, EventLog& log)
        : LazyParallelWork(callback, capacity), total_(total), log_(log) {}

    std::shared_ptr<Work> ConstructNextChild() override {
        ++calls;
        // Null tells the base class that there are no more children. It is not an error: the set
        // still succeeds once the children already built have finished.
        if (built >= total_) return nullptr;
        // Checked before built is increased, so the base class must count just the children
        // returned earlier: 0 on the first call and 4 on the fifth.
        EXPECT_EQ(Constructed(), static_cast<std::uint64_t>(built % total_));
        auto child =
            TestWork::Create("child " + std::to_string(built++), TestWork::Succeeds(), &log_);
        alive.push_back(child);
        return child;
    }

    int built = 0;
    int calls = 0;
    std::vector<std::weak_ptr<Work>> alive;

private:
    const int total_;
    EventLog& log_;
};

// With capacity 2 and five children, queueing builds 0 and 1, and each completion then builds one
// replacement. The queue goes from {0, 1} to {1, 2}, {2, 3}, {3, 4}, {4} and finally empty, which
// completes the set.
TEST_F(CompositeWorkTest, LazyParallelKeepsAtMostCapacityChildrenAlive) {
    auto lazy = std::make_shared<CountingLazyWork>(root.Callback(), 2, 5, log);
    Queue(lazy);
    EXPECT_EQ(QueuedNames(), (std::vector<std::string>{"child 0", "child 1"}));
    EXPECT_EQ(lazy->built, 2);
    while (!workflow->queued.empty()) {
        workflow->RunNext();
        EXPECT_LE(workflow->queued.size(), 2u);
    }
    EXPECT_EQ(Started(),
              (std::vector<std::string>{"child 0", "child 1", "child 2", "child 3", "child 4"}));
    // The numbers follow the order of construction and are not reused, so child 2 gets 2 although
    // it takes the place of child 0.
    EXPECT_EQ(workflow->queuedSequences, (std::vector<Sequence>{{0}, {1}, {2}, {3}, {4}}));
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
}

TEST_F(CompositeWorkTest, LazyParallelRejectsZeroCapacity) {
    try {
        CountingLazyWork lazy(root.Callback(), 0, 1, log);
        FAIL() << "constructed";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "LazyParallelWork::Reserve called with zero capacity");
    }
}

// With capacity 1, queueing builds just the first child. The second is built while the first
// reports its completion, so the exception comes out of RunNext and not out of Queue.
TEST_F(CompositeWorkTest, LazyParallelChildConstructorFailurePropagatesToTheReporter) {
    class ThrowingLazyWork : public LazyParallelWork {
    public:
        using LazyParallelWork::LazyParallelWork;
        std::shared_ptr<Work> ConstructNextChild() override {
            if (++calls > 1) throw std::runtime_error("cannot build");
            return TestWork::Create("first", TestWork::Succeeds());
        }
        int calls = 0;
    };
    auto lazy = std::make_shared<ThrowingLazyWork>(root.Callback(), 1);
    Queue(lazy);
    EXPECT_THROW(workflow->RunNext(), std::runtime_error);
}

// Success of the condition selects "then" and Failure selects "else". Both branches return Failure
// with data, so the recorded data shows that the reported status is the branch's and not the
// condition's.
TEST_F(CompositeWorkTest, ConditionalRunsTheBranchTheConditionChooses) {
    struct Case {
        R condition;
        std::string branch;
    };
    for (const auto& c : {Case{R::Success, "then"}, Case{R::Failure, "else"}}) {
        SCOPED_TRACE(c.branch);
        EventLog caseLog;
        StatusRecorder recorder;
        auto conditional = std::make_shared<ConditionalWork>(recorder.Callback());
        auto data = WorkErrorData::Create("branch data");
        conditional->SetIfConditionWork(
            TestWork::Create("if", TestWork::Returns({c.condition}), &caseLog));
        conditional->SetThenStatementWork(TestWork::Create(
            "then", [data](TestWork&, int) { return WorkStatus(R::Failure, data); }, &caseLog));
        conditional->SetElseStatementWork(TestWork::Create(
            "else", [data](TestWork&, int) { return WorkStatus(R::Failure, data); }, &caseLog));
        // Second settings are ignored.
        conditional->SetThenStatementWork(
            TestWork::Create("other", TestWork::Succeeds(), &caseLog));
        auto flow = std::make_shared<ManualWorkflow>();
        conditional->AssignWorkflow(flow);
        conditional->QueueAvailableWork(flow);
        flow->RunAll();
        EXPECT_EQ(caseLog.Events(),
                  (std::vector<std::string>{"start if", "end if", "start " + c.branch,
                                            "end " + c.branch}));
        // The condition and the chosen branch run one after the other and share number 0, as the
        // children of a sequence do.
        EXPECT_EQ(flow->queuedSequences, (std::vector<Sequence>{{0}, {0}}));
        ASSERT_EQ(recorder.Count(), 1u);
        EXPECT_EQ(recorder.Statuses()[0].result, R::Failure);
        EXPECT_EQ(recorder.Statuses()[0].data, data);
    }
}

// The else branch is left out on purpose. Setting the other two and assigning the workflow must
// still work, because completeness is checked only on queueing, before any child reaches the
// workflow.
TEST_F(CompositeWorkTest, ConditionalNeedsAllThreeWorksToBeQueued) {
    auto conditional = std::make_shared<ConditionalWork>(root.Callback());
    conditional->SetIfConditionWork(Leaf("if", {R::Success}));
    conditional->SetThenStatementWork(Leaf("then", {R::Success}));
    conditional->AssignWorkflow(workflow);
    try {
        conditional->QueueAvailableWork(workflow);
        FAIL() << "queued";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "ConditionalWork::QueueAvailableWork called with incomplete children");
    }
    EXPECT_TRUE(workflow->queued.empty());
}

TEST_F(CompositeWorkTest, DeferredWorkRunsANoOpWhenQueuedBeforeAssignment) {
    auto deferred = DeferredWork::Create(root.Callback());
    EXPECT_FALSE(deferred->CheckWork());
    Queue(deferred);
    ASSERT_EQ(workflow->queued.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<NoOpWork>(workflow->queued[0]), nullptr);
    // Queueing has already settled what this work runs, so a later assignment is refused and
    // "late" never starts, as the empty log confirms below.
    EXPECT_FALSE(deferred->AssignWork(Leaf("late", {R::Success})));
    workflow->RunAll();
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].result, R::Success);
    EXPECT_TRUE(log.Events().empty());
    boost::property_tree::ptree tree;
    deferred->Describe(tree);
    EXPECT_EQ(tree.get<std::string>("name"), "DeferredWork");
}

// The workflow is assigned while there is no child yet, so the deferred work has to hand it on
// when the child arrives. The first assignment wins, and the child's Failure is reported
// unchanged.
TEST_F(CompositeWorkTest, DeferredWorkRunsTheFirstAssignedWork) {
    auto deferred = DeferredWork::Create(root.Callback());
    deferred->AssignWorkflow(workflow);
    auto first = Leaf("first", {R::Failure});
    EXPECT_TRUE(deferred->AssignWork(first));
    EXPECT_FALSE(deferred->AssignWork(Leaf("second", {R::Success})));
    EXPECT_EQ(deferred->GetWork(), first);
    EXPECT_EQ(first->GetParent(), deferred);
    EXPECT_EQ(first->GetWorkflow(), workflow);  // learnt on assignment
    deferred->QueueAvailableWork(workflow);
    workflow->RunAll();
    EXPECT_EQ(Started(), std::vector<std::string>{"first"});
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].result, R::Failure);
}

TEST_F(CompositeWorkTest, LimitedRetrySequenceRestartsThenReportsRetryableError) {
    auto sequence = std::make_shared<LimitedRetrySequentialWork>(root.Callback(), 2, 2);
    auto data = WorkErrorData::Create("checksum");
    sequence->AddWorkToSequence(Leaf("first", {R::Success}));
    sequence->AddWorkToSequence(
        Leaf("last", [data](TestWork&, int) { return WorkStatus(R::Failure, data); }));
    Queue(sequence);
    // Three runs of the whole sequence: the first, then two retries.
    for (int i = 0; i < 6; ++i) workflow->RunNext();
    EXPECT_EQ(Started(),
              (std::vector<std::string>{"first", "last", "first", "last", "first", "last"}));
    // Only the third failure reaches the workflow, as a retryable error with retry false.
    std::vector<WorkStatus> fromSequence;
    // The workflow records completions of leaves as well, so they are filtered by address to keep
    // those of the sequence itself.
    for (const auto& [work, status] : workflow->completions) {
        if (work == sequence.get()) fromSequence.push_back(status);
    }
    ASSERT_EQ(fromSequence.size(), 1u);
    EXPECT_EQ(fromSequence[0].result, R::RetryableError);
    EXPECT_FALSE(fromSequence[0].retry);
    EXPECT_EQ(fromSequence[0].data, data);
    EXPECT_EQ(root.Count(), 1u);
    // A retryable error does not complete the sequence, which is why it can run and report again
    // below.
    EXPECT_FALSE(sequence->IsCompleted());
    // The sequence waits again from its first child; every further failure is reported.
    ASSERT_EQ(QueuedNames(), std::vector<std::string>{"first"});
    // One more pass of "first" and "last" is enough for a second report, because the two retries
    // are used up and reporting does not restore them.
    workflow->RunNext();
    workflow->RunNext();
    EXPECT_EQ(root.Count(), 2u);
    // A reset from outside gives the retries back.
    sequence->Reset();
    // Entries left from earlier passes must go, or they would run beside the newly queued "first"
    // and upset the counts. The next four runs are two failing passes absorbed by the restored
    // retries; the third pass is reported.
    workflow->queued.clear();
    sequence->QueueAvailableWork(workflow);
    for (int i = 0; i < 4; ++i) workflow->RunNext();
    EXPECT_EQ(root.Count(), 2u);
    workflow->RunNext();
    workflow->RunNext();
    EXPECT_EQ(root.Count(), 3u);
}

TEST_F(CompositeWorkTest, UnexpectedChildReportFailsTheComposite) {
    auto sequence = std::make_shared<SequentialWork>(root.Callback(), 2);
    auto a = Leaf("a", {R::Success});
    auto b = Leaf("b", {R::Success});
    sequence->AddWorkToSequence(a);
    sequence->AddWorkToSequence(b);
    Queue(sequence);
    // The report is made by hand while "a" is the current child. "b" itself is never run, so it
    // does not appear among the started leaves.
    b->CompleteCallbacks(WorkStatus(R::Success));  // not the current child
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].result, R::Error);
    ASSERT_NE(root.Statuses()[0].data, nullptr);
    EXPECT_EQ(root.Statuses()[0].data->ErrorSummary(),
              "Invalid child progress for CompositeWork::OnWorkComplete");
    workflow->RunAll();  // "a" reports after completion: ignored
    EXPECT_EQ(root.Count(), 1u);
    EXPECT_EQ(Started(), std::vector<std::string>{"a"});
}

// Error passes through a parallel set and a sequence with the same result and the same data
// object, and each level reports once.
TEST_F(CompositeWorkTest, ErrorTravelsUpUnchanged) {
    auto top = std::make_shared<SequentialWork>(root.Callback(), 1);
    StatusRecorder middleRecorder;
    auto middle = std::make_shared<ParallelWork>(middleRecorder.Callback(), 2);
    auto data = WorkErrorData::Create("deep");
    middle->AddWork(Leaf("ok", {R::Success}));
    middle->AddWork(Leaf("bad", [data](TestWork&, int) { return WorkStatus(R::Error, data); }));
    top->AddWorkToSequence(middle);
    Queue(top);
    // A nested leaf gets one number per level, outermost first: {0, 1} is the second child of the
    // set that is the sequence's first child.
    EXPECT_EQ(workflow->queuedSequences, (std::vector<Sequence>{{0, 0}, {0, 1}}));
    workflow->RunAll();
    ASSERT_EQ(root.Count(), 1u);
    EXPECT_EQ(root.Statuses()[0].result, R::Error);
    EXPECT_EQ(root.Statuses()[0].data, data);
    EXPECT_EQ(middleRecorder.Count(), 1u);
}

TEST_F(CompositeWorkTest, CompositesNeedSharedOwnershipAndALiveWorkflow) {
    // A composite on the stack has no shared owner, so adding a child, which needs a shared
    // pointer to its parent, throws.
    SequentialWork unowned(1);
    EXPECT_THROW(unowned.AddWorkToSequence(Leaf("a", {R::Success})), std::bad_weak_ptr);

    auto sequence = std::make_shared<SequentialWork>(root.Callback(), 2);
    sequence->AddWorkToSequence(Leaf("a", {R::Success}));
    sequence->AddWorkToSequence(Leaf("b", {R::Success}));
    Queue(sequence);
    // This copy keeps the leaf alive once the workflow and its queue are gone. Execution and
    // reporting are then done by hand, since RunNext is no longer available.
    auto first = workflow->queued.front();
    workflow.reset();
    // Queueing the next child needs the workflow.
    const WorkStatus status = first->Execute();
    // The success of "a" makes the sequence try to queue "b". It does not keep the workflow alive
    // itself, so the attempt throws to whoever reported the completion.
    EXPECT_THROW(first->CompleteCallbacks(status), std::bad_weak_ptr);
}

}  // namespace
}  // namespace qrn
