/*
 * Exercises the work model on the test's own thread: statuses and their data, tree order, retry
 * counting, the run loop of a simple work and the callbacks a completion sets off. Works are run
 * by calling Execute directly, or by a ManualWorkflow that queues leaves and then runs them one by
 * one, so the order of events is fixed and nothing has to wait. Routes and tasks are lambdas that
 * count or record into locals of the test, which the checks then compare. Tables of cases share
 * one loop, with SCOPED_TRACE naming the row that failed.
 */
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/Exception.h"
#include "qrn/work/LimitedRetrySimpleWork.h"
#include "qrn/work/LimitedRetryable.h"
#include "qrn/work/NoOpWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/SimpleWorkRetryCallbackRoute.h"
#include "qrn/work/WorkErrorData.h"
#include "qrn/work/WorkExceptionData.h"

#include <gtest/gtest.h>

#include "WorkTestSupport.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;
using testing::EventLog;
using testing::ManualWorkflow;
using testing::TestWork;

// Lists the direct children in stored order and keeps duplicates, so a comparison catches a wrong
// order, an extra key or a key written twice. Nested keys are not followed.
std::vector<std::string> Keys(const ptree& tree) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : tree) keys.push_back(key);
    return keys;
}

TEST(WorkStatusTest, DescribesResultRetryAndDataOnlyWhenPresent) {
    const std::vector<std::pair<WorkResult, std::string>> cases = {
        {WorkResult::Success, "0"},     {WorkResult::Failure, "1"},
        {WorkResult::Interrupted, "2"}, {WorkResult::RetryableError, "3"},
        {WorkResult::Error, "4"},
    };
    for (const auto& [result, text] : cases) {
        SCOPED_TRACE(text);
        WorkStatus status(result);
        // Set for RetryableError alone, so both texts occur: result 3 is expected with "true", the
        // other four with "false".
        status.retry = result == WorkResult::RetryableError;
        ptree tree;
        status.Describe(tree);
        EXPECT_EQ(Keys(tree), (std::vector<std::string>{"result", "retry"}));
        EXPECT_EQ(tree.get<std::string>("result"), text);
        EXPECT_EQ(tree.get<std::string>("retry"), status.retry ? "true" : "false");
    }

    WorkStatus withData(WorkResult::Error, WorkErrorData::Create("disk on fire"));
    ptree tree;
    // Planting old values and describing twice tells replacing from adding: the two calls must
    // leave four keys, not six or eight.
    tree.put("result", "stale");
    tree.put("retry", "stale");
    withData.Describe(tree);
    withData.Describe(tree);
    // result and retry replace what is there; data is added each time.
    EXPECT_EQ(Keys(tree), (std::vector<std::string>{"result", "retry", "data", "data"}));
    EXPECT_EQ(tree.get<std::string>("result"), "4");
    // Two children are named data here and a path lookup yields one of them. Both come from the
    // same status, so the check holds whichever is found.
    EXPECT_EQ(tree.get<std::string>("data.errorMessage"), "disk on fire");
    EXPECT_EQ(withData.data->ErrorSummary(), "disk on fire");
}

TEST(WorkStatusTest, ExceptionDataNamesTheExceptionType) {
    struct Case {
        std::string name;
        std::exception_ptr exception;
        std::string type;
        std::optional<std::string> what;
    };
    // A std::exception gives its type and text, a thrown int has neither, and a null pointer is
    // described as the std::logic_error that Rethrow raises for it.
    const std::vector<Case> cases = {
        {"runtime_error", std::make_exception_ptr(std::runtime_error("bad chunk")),
         Exception::Type(std::runtime_error("")), "bad chunk"},
        {"int", std::make_exception_ptr(42), "Unknown exception type", std::nullopt},
        {"none", nullptr, Exception::Type(std::logic_error("")),
         "WorkExceptionData::Rethrow called with no exception_ptr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = WorkExceptionData::Create(c.exception);
        ptree tree;
        data->Describe(tree);
        EXPECT_EQ(tree.get<std::string>("exception"), c.type);
        // Uses count because get would throw for a missing key, and the int case expects none.
        EXPECT_EQ(tree.count("what"), c.what ? 1u : 0u);
        if (c.what) {
            EXPECT_EQ(tree.get<std::string>("what"), *c.what);
        }
        EXPECT_EQ(data->ErrorSummary(), c.type);
    }
    // out_of_range derives from logic_error, so naming the exact class matters: the logic_error
    // raised for a missing pointer would not pass here.
    EXPECT_THROW(
        WorkExceptionData::Create(std::make_exception_ptr(std::out_of_range("x")))->Rethrow(),
        std::out_of_range);
    try {
        WorkExceptionData::Create(nullptr)->Rethrow();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "WorkExceptionData::Rethrow called with no exception_ptr");
    }
}

TEST(WorkTest, DescribeWithStatusNestsTheStatus) {
    auto work = NoOpWork::Create();
    ptree tree;
    // Calling through Work reaches the overload that takes a status. A derived class that declares
    // its own Describe hides the other overloads, since name lookup stops at the first class that
    // has the name.
    static_cast<const Work&>(*work).Describe(
        WorkStatus(WorkResult::RetryableError, WorkErrorData::Create("later")), tree);
    EXPECT_EQ(Keys(tree), (std::vector<std::string>{"name", "workStatus"}));
    EXPECT_EQ(tree.get<std::string>("name"), "NoOpWork");
    EXPECT_EQ(tree.get<std::string>("workStatus.result"), "3");
    EXPECT_EQ(tree.get<std::string>("workStatus.data.errorMessage"), "later");
}

TEST(WorkTest, NoOpWorkSucceedsWithoutData) {
    EventLog log;
    auto work = NoOpWork::Create();
    const WorkStatus status = work->Execute();
    EXPECT_EQ(status.result, WorkResult::Success);
    EXPECT_FALSE(status.retry);
    EXPECT_EQ(status.data, nullptr);
}

TEST(WorkTest, OrderFollowsTreeSequence) {
    struct Case {
        std::vector<std::size_t> lhs, rhs;
        bool less;
    };
    // The order is lexicographic: the first differing index decides, and a prefix comes before
    // anything longer. {0, 2} precedes {1} because 0 < 1, although it is longer; {0} precedes {0,
    // 0}; the empty sequence precedes {0}. Equal sequences are not less than each other, as a
    // strict order requires.
    const std::vector<Case> cases = {
        {{0, 2}, {0, 3}, true},  {{0, 3}, {0, 2}, false}, {{0, 2}, {1}, true},
        {{1}, {0, 2}, false},    {{0}, {0, 0}, true},     {{0, 0}, {0}, false},
        {{0, 1}, {0, 1}, false}, {{0}, {}, false},        {{}, {}, false},
        {{}, {0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.lhs) + " < " + ::testing::PrintToString(c.rhs));
        auto lhs = NoOpWork::Create();
        auto rhs = NoOpWork::Create();
        // The last index is passed apart from those before it: {0, 2} goes in as {0} and 2. An
        // empty sequence has no last element to take, so that work stays unassigned and must
        // report an empty sequence.
        if (!c.lhs.empty()) {
            lhs->AssignTreeSequence({c.lhs.begin(), c.lhs.end() - 1}, c.lhs.back());
        }
        if (!c.rhs.empty()) {
            rhs->AssignTreeSequence({c.rhs.begin(), c.rhs.end() - 1}, c.rhs.back());
        }
        EXPECT_EQ(lhs->TreeSequence(), c.lhs);
        EXPECT_EQ(*lhs < *rhs, c.less);
    }
}

TEST(LimitedRetryableTest, CountsRetriesUpToTheMaximum) {
    LimitedRetryable counter(2);
    EXPECT_TRUE(counter.RetriesRemain());
    EXPECT_TRUE(counter.Retry());
    EXPECT_TRUE(counter.Retry());
    EXPECT_FALSE(counter.RetriesRemain());
    // A refused retry is not counted, so Retries stays at 2 after this third call.
    EXPECT_FALSE(counter.Retry());
    EXPECT_EQ(counter.Retries(), 2u);
    counter.Reset();
    EXPECT_TRUE(counter.RetriesRemain());
    EXPECT_TRUE(LimitedRetryable(1).Retry());
    EXPECT_FALSE(LimitedRetryable(0).Retry());
}

// A LimitedRetrySimpleWork over a test task.
class RetryingTestWork : public LimitedRetrySimpleWork {
public:
    RetryingTestWork(std::size_t maxRetries, TestWork::Task task)
        : LimitedRetrySimpleWork(maxRetries), task_(std::move(task)) {}
    WorkStatus ExecuteTask() override {
        // Counted before the task is called, so the first run is number 1. TestWork::Returns
        // depends on that, since it reads results[run - 1].
        ++runs;
        return task_(*inner_, runs);
    }
    void InterruptTask() override {}
    int runs = 0;

private:
    TestWork::Task task_;
    // Exists because a task takes a TestWork, which this class is not. Interrupting the outer work
    // does not reach it, so a task that blocks on its argument would not be woken that way.
    std::shared_ptr<TestWork> inner_ = TestWork::Create("inner", TestWork::Succeeds());
};

TEST(SimpleWorkTest, ExecuteRetriesAtOnceWhileRetryAllows) {
    using R = WorkResult;
    struct Case {
        std::string name;
        int maxRetries;  // -1: a plain SimpleWork
        // The last entry repeats once the list is used up. With a limit of 2 and the single entry
        // RetryableError, runs 1, 2 and 3 all return it: one first attempt plus two retries.
        std::vector<R> results;
        int expectedRuns;
        int expectedRetryCallbacks;
        R expectedResult;
    };
    const std::vector<Case> cases = {
        {"limited 2, retryable three times", 2, {R::RetryableError}, 3, 2, R::RetryableError},
        {"plain, retryable", -1, {R::RetryableError}, 1, 0, R::RetryableError},
        {"limited 2, retryable then success", 2, {R::RetryableError, R::Success}, 2, 1, R::Success},
        {"limited 0, retryable", 0, {R::RetryableError}, 1, 0, R::RetryableError},
        {"limited 3, failure is final", 3, {R::Failure}, 1, 0, R::Failure},
        {"limited 3, error is final", 3, {R::RetryableError, R::Error}, 2, 1, R::Error},
        {"limited 3, interrupted is final", 3, {R::Interrupted}, 1, 0, R::Interrupted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int retryCallbacks = 0;
        SimpleWorkRetryCallbackRoute route(
            [&](std::shared_ptr<const SimpleWork>, const WorkStatus& status) {
                EXPECT_EQ(status.result, WorkResult::RetryableError);
                // The status given to a retry callback has retry set, whereas the one Execute
                // returns at the end has it clear, even when its result is RetryableError.
                EXPECT_TRUE(status.retry);
                ++retryCallbacks;
            });
        std::shared_ptr<SimpleWork> work;
        std::function<int()> runs;
        if (c.maxRetries < 0) {
            auto plain = TestWork::Create("plain", TestWork::Returns(c.results));
            runs = [plain] { return plain->Runs(); };
            work = plain;
        } else {
            auto limited =
                std::make_shared<RetryingTestWork>(c.maxRetries, TestWork::Returns(c.results));
            runs = [limited] { return limited->runs; };
            work = limited;
        }
        work->AddRetryCallback(route);
        work->Reset();
        const WorkStatus status = work->Execute();
        EXPECT_EQ(status.result, c.expectedResult);
        EXPECT_FALSE(status.retry);
        EXPECT_EQ(runs(), c.expectedRuns);
        EXPECT_EQ(retryCallbacks, c.expectedRetryCallbacks);
    }
}

TEST(SimpleWorkTest, ResetGivesALimitedWorkItsRetriesBack) {
    auto work =
        std::make_shared<RetryingTestWork>(1, TestWork::Returns({WorkResult::RetryableError}));
    work->Reset();
    EXPECT_EQ(work->Execute().result, WorkResult::RetryableError);
    EXPECT_EQ(work->runs, 2);
    EXPECT_EQ(work->Execute().result, WorkResult::RetryableError);
    EXPECT_EQ(work->runs, 3);  // no retry left without a reset
    work->Reset();
    // The limit is 1, so a reset work runs twice. The counts are 2 after the first Execute, 3
    // after the one without a reset, and 5 here.
    work->Execute();
    EXPECT_EQ(work->runs, 5);
}

TEST(SimpleWorkTest, InterruptionStopsTheTaskAndResetClearsIt) {
    auto work = TestWork::Create("leaf", TestWork::Succeeds());
    work->Interrupt();
    EXPECT_TRUE(work->Interrupted());
    EXPECT_EQ(work->InterruptCalls(), 1);
    const WorkStatus interrupted = work->Execute();
    EXPECT_EQ(interrupted.result, WorkResult::Interrupted);
    EXPECT_EQ(interrupted.data, nullptr);
    // The interruption came before Execute, so the task was not entered at all, although
    // InterruptTask had already been called once.
    EXPECT_EQ(work->Runs(), 0);

    work->Reset();
    EXPECT_FALSE(work->Interrupted());
    EXPECT_EQ(work->Execute().result, WorkResult::Success);
    EXPECT_EQ(work->Runs(), 1);
}

TEST(SimpleWorkTest, InterruptDuringRetryCallbackEndsBeforeTheNextAttempt) {
    auto work =
        std::make_shared<RetryingTestWork>(5, TestWork::Returns({WorkResult::RetryableError}));
    SimpleWorkRetryCallbackRoute route(
        [&](std::shared_ptr<const SimpleWork> retried, const WorkStatus&) {
            EXPECT_EQ(retried.get(), work.get());
            // Interrupts between two attempts. InterruptTask does nothing in this class, so the
            // flag alone has to end the loop: with a limit of 5 there would otherwise be six runs,
            // and the result would be RetryableError.
            work->Interrupt();
        });
    work->AddRetryCallback(route);
    work->Reset();
    EXPECT_EQ(work->Execute().result, WorkResult::Interrupted);
    EXPECT_EQ(work->runs, 1);
}

TEST(SimpleWorkTest, ExceptionsBecomeErrorWithExceptionData) {
    struct Case {
        std::string name;
        std::function<std::shared_ptr<SimpleWork>()> make;
        std::string type;
    };
    // Static so that the lambda below, which captures nothing, can name it.
    static SimpleWorkRetryCallbackRoute throwingRoute(
        [](std::shared_ptr<const SimpleWork>, const WorkStatus&) {
            throw std::invalid_argument("callback");
        });
    // Lambdas that just throw must spell out their return type: it would be deduced as void, which
    // does not convert to a Task.
    const std::vector<Case> cases = {
        {"task throws runtime_error",
         [] {
             return TestWork::Create(
                 "t", [](TestWork&, int) -> WorkStatus { throw std::runtime_error("task"); });
         },
         Exception::Type(std::runtime_error(""))},
        {"task throws int",
         [] { return TestWork::Create("t", [](TestWork&, int) -> WorkStatus { throw 7; }); },
         "Unknown exception type"},
        {"retry callback throws",
         [] {
             auto work = std::make_shared<RetryingTestWork>(
                 2, TestWork::Returns({WorkResult::RetryableError}));
             work->AddRetryCallback(throwingRoute);
             return work;
         },
         Exception::Type(std::invalid_argument(""))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto work = c.make();
        const WorkStatus status = work->Execute();
        EXPECT_EQ(status.result, WorkResult::Error);
        auto data = std::dynamic_pointer_cast<WorkExceptionData>(status.data);
        // The cast gives null for a status with no data or another kind of data, so the test has
        // to stop before using it.
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(data->ErrorSummary(), c.type);
    }
}

TEST(WorkTest, CompleteCallbacksGoToWorkflowThenOwnCallbacksThenParent) {
    std::vector<std::string> order;
    auto workflow = std::make_shared<ManualWorkflow>();
    workflow->hook = [&](const Work& work, const WorkStatus&) {
        order.push_back(work.GetParent() ? "workflow:leaf" : "workflow:parent");
    };
    WorkCompleteCallbackRoute leafRoute(
        [&](std::shared_ptr<const Work>, const WorkStatus&) { order.push_back("own:leaf"); });
    WorkCompleteCallbackRoute secondLeafRoute(
        [&](std::shared_ptr<const Work>, const WorkStatus&) { order.push_back("own2:leaf"); });
    WorkCompleteCallbackRoute parentRoute(
        [&](std::shared_ptr<const Work>, const WorkStatus&) { order.push_back("own:parent"); });

    auto parent = std::make_shared<SequentialWork>(parentRoute, 1);
    auto leaf = NoOpWork::Create(leafRoute);
    leaf->AddCompleteCallback(secondLeafRoute);
    parent->AddWorkToSequence(leaf);
    parent->AssignWorkflow(workflow);
    EXPECT_EQ(leaf->GetWorkflow(), workflow);
    // Puts the leaf, not the parent, into the queue. RunAll then executes the leaf and calls its
    // CompleteCallbacks, and the parent finishes inside that call, which is why its two entries
    // come last.
    parent->QueueAvailableWork(workflow);
    workflow->RunAll();
    EXPECT_EQ(order, (std::vector<std::string>{"workflow:leaf", "own:leaf", "own2:leaf",
                                               "workflow:parent", "own:parent"}));
}

TEST(WorkTest, CompleteCallbacksSkipExpiredWorkflowAndParent) {
    int own = 0;
    WorkCompleteCallbackRoute route([&](std::shared_ptr<const Work>, const WorkStatus&) { ++own; });
    auto leaf = NoOpWork::Create(route);
    {
        // Both die at the end of this block while the test still holds the leaf. The leaf must not
        // keep them alive, and its completion must still reach its own callback.
        auto workflow = std::make_shared<ManualWorkflow>();
        auto parent = std::make_shared<SequentialWork>(1);
        parent->AddWorkToSequence(leaf);
        parent->AssignWorkflow(workflow);
    }
    EXPECT_EQ(leaf->GetParent(), nullptr);
    leaf->CompleteCallbacks(WorkStatus(WorkResult::Success));
    EXPECT_EQ(own, 1);
}

TEST(WorkTest, SharedOwnershipIsRequiredToQueueOrCallRetryCallbacks) {
    class StackWork : public SimpleWork {
    public:
        WorkStatus ExecuteTask() override { return WorkStatus(WorkResult::Success); }
        void InterruptTask() override {}
    };
    // Lives on the stack, so no shared_ptr owns it. Both calls need a shared_ptr to the work
    // itself, and asking for one then throws std::bad_weak_ptr.
    StackWork work;
    auto workflow = std::make_shared<ManualWorkflow>();
    EXPECT_THROW(work.QueueAvailableWork(workflow), std::bad_weak_ptr);
    EXPECT_THROW(work.RetryCallbacks(WorkStatus(WorkResult::RetryableError)), std::bad_weak_ptr);
}

TEST(WorkTest, RoutesForwardBothArgumentsUnchanged) {
    auto work = NoOpWork::Create();
    const WorkStatus status(WorkResult::Failure, WorkErrorData::Create("m"));
    int calls = 0;
    WorkCompleteCallbackRoute complete([&](std::shared_ptr<const Work> w, const WorkStatus& s) {
        EXPECT_EQ(w.get(), work.get());
        // Compares addresses, so a route that passed on a copy of the status would fail.
        EXPECT_EQ(&s, &status);
        ++calls;
    });
    SimpleWorkRetryCallbackRoute retry(
        [&](std::shared_ptr<const SimpleWork> w, const WorkStatus& s) {
            EXPECT_EQ(w.get(), work.get());
            EXPECT_EQ(&s, &status);
            ++calls;
        });
    static_cast<WorkCompleteCallback&>(complete).OnWorkComplete(work, status);
    static_cast<SimpleWorkRetryCallback&>(retry).OnSimpleWorkRetry(work, status);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace qrn
