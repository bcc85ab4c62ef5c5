#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qrn/work/SimpleWork.h"
#include "qrn/work/WorkCompleteCallbackRoute.h"
#include "qrn/work/Workflow.h"

namespace qrn::testing {

// Generous bound for waits that only guard against a hung test.
inline constexpr std::chrono::seconds kSafetyTimeout{60};

// Thread-safe list of event texts that a test can wait on.
class EventLog {
public:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        // Notified under the lock: a waiter may destroy this object as soon as it wakes.
        changed_.notify_all();
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::size_t Count(const std::string& event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(events_.begin(), events_.end(), event);
    }
    // Waits until `predicate(events)` holds; false after the safety timeout.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& predicate) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kSafetyTimeout, [&] { return predicate(events_); });
    }
    bool WaitForCount(const std::string& event, std::size_t count) const {
        return WaitFor([&](const std::vector<std::string>& events) {
            return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)) >=
                   count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> events_;
};

// A leaf whose task is a function of its run number (1 for the first run since creation). Logs
// "start <name>" and "end <name>" around each task, and can block until it is interrupted.
class TestWork : public SimpleWork {
public:
    using Task = std::function<WorkStatus(TestWork&, int run)>;

    static std::shared_ptr<TestWork> Create(std::string name, Task task, EventLog* log = nullptr) {
        return std::shared_ptr<TestWork>(new TestWork(std::move(name), std::move(task), log));
    }
    // Returns results[run - 1], or the last one once the list is used up.
    static Task Returns(std::vector<WorkResult> results) {
        return [results](TestWork&, int run) {
            return WorkStatus(results[std::min<std::size_t>(run, results.size()) - 1]);
        };
    }
    static Task Succeeds() { return Returns({WorkResult::Success}); }

    WorkStatus ExecuteTask() override {
        const int run = ++runs_;
        if (log_) log_->Add("start " + name_);
        WorkStatus status = task_(*this, run);
        if (log_) log_->Add("end " + name_);
        return status;
    }
    void InterruptTask() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++interruptCalls_;
        wake_.notify_all();
    }

    // For tasks: waits until interrupted (Interrupted) or released (Success); Error on timeout.
    WorkStatus BlockUntilInterruptedOrReleased() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_for(lock, kSafetyTimeout, [&] { return Interrupted() || released_; })) {
            return WorkStatus(WorkResult::Error);
        }
        return WorkStatus(released_ ? WorkResult::Success : WorkResult::Interrupted);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        wake_.notify_all();
    }

    const std::string& Name() const { return name_; }
    int Runs() const { return runs_.load(); }
    int InterruptCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return interruptCalls_;
    }
    void Describe(boost::property_tree::ptree& tree) const override {
        tree.put("name", "TestWork");
        tree.put("testName", name_);
    }
    using Work::Describe;

private:
    TestWork(std::string name, Task task, EventLog* log)
        : name_(std::move(name)), task_(std::move(task)), log_(log) {}

    const std::string name_;
    const Task task_;
    EventLog* const log_;
    std::atomic<int> runs_{0};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    int interruptCalls_ = 0;
    bool released_ = false;
};

// Records the statuses a work announces, for tests to wait on.
class StatusRecorder {
public:
    StatusRecorder()
        : route_([this](std::shared_ptr<const Work> work, const WorkStatus& status) {
              std::lock_guard<std::mutex> lock(mutex_);
              works_.push_back(std::move(work));
              statuses_.push_back(status);
              changed_.notify_all();
          }) {}

    WorkCompleteCallback& Callback() { return route_; }
    std::vector<WorkStatus> Statuses() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_;
    }
    std::size_t Count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return statuses_.size();
    }
    bool WaitForCount(std::size_t count) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kSafetyTimeout, [&] { return statuses_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::shared_ptr<const Work>> works_;
    std::vector<WorkStatus> statuses_;
    WorkCompleteCallbackRoute route_;
};

// A workflow that only records: the test runs the queued leaves itself, one at a time, as a
// runner would (Execute, then CompleteCallbacks).
class ManualWorkflow : public Workflow {
public:
    using CompletionHook = std::function<void(const Work&, const WorkStatus&)>;

    void OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) override {
        completions.emplace_back(work.get(), status);
        if (hook) hook(*work, status);
    }
    bool Start() override { return false; }
    bool Interrupt() override { return false; }
    bool Resume() override { return false; }
    bool Retry() override { return false; }
    WorkflowState GetState() const override { return WorkflowState::Running; }
    bool HasStarted() const override { return true; }
    bool IsInterrupted() const override { return false; }
    bool HasRetryableError() const override { return false; }
    bool HasEnded() const override { return false; }
    bool Kill(const WorkStatus&) override { return false; }
    void AddRetryableErrorCallback(WorkflowRetryableErrorCallback&) override {}
    void QueueSimpleWork(std::shared_ptr<SimpleWork> work) override {
        work->Reset();
        queued.push_back(std::move(work));
        queuedSequences.push_back(queued.back()->TreeSequence());
    }
    void OnSimpleWorkComplete(std::shared_ptr<SimpleWork>, const WorkStatus&) override {}

    // Runs the oldest queued leaf; returns its status.
    WorkStatus RunNext() {
        auto work = queued.front();
        queued.erase(queued.begin());
        const WorkStatus status = work->Execute();
        work->CompleteCallbacks(status);
        return status;
    }
    // Runs queued leaves until none is left (bounded).
    void RunAll(int limit = 1000) {
        while (!queued.empty() && limit-- > 0) RunNext();
    }

    std::vector<std::shared_ptr<SimpleWork>> queued;
    std::vector<std::vector<std::size_t>> queuedSequences;
    std::vector<std::pair<const Work*, WorkStatus>> completions;
    CompletionHook hook;
};

}  // namespace qrn::testing
