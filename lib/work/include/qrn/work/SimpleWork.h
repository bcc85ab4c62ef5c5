#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "qrn/work/SimpleWorkRetryCallback.h"
#include "qrn/work/Work.h"

namespace qrn {

// A leaf work: one task run synchronously on a pool thread. Must be owned by a shared pointer.
class SimpleWork : public Work, public std::enable_shared_from_this<SimpleWork> {
public:
    SimpleWork() = default;
    explicit SimpleWork(WorkCompleteCallback& callback) : Work(callback) {}

    // Clears the interrupted flag. Overrides call this first, then reset their own state.
    void Reset() override;
    std::shared_ptr<Work> GetSharedFromThis() override;
    std::shared_ptr<const Work> GetSharedFromThis() const override;
    void AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) override;
    // Hands this work to the workflow's queue.
    void QueueAvailableWork(std::shared_ptr<Workflow> workflow) override;

    // Runs the task with its immediate retries; never throws for failures of the task, which
    // become Error. Call from one thread at a time.
    WorkStatus Execute();
    // Sets the interrupted flag, then calls InterruptTask. Thread-safe.
    void Interrupt();
    // Thread-safe.
    bool Interrupted() const { return interrupted_.load(); }
    // Not synchronised: call while the tree is built.
    void AddRetryCallback(SimpleWorkRetryCallback& callback);
    // Calls every retry callback in registration order.
    void RetryCallbacks(const WorkStatus& status) const;

    // The task. Returns Interrupted when it notices Interrupted(); may throw.
    virtual WorkStatus ExecuteTask() = 0;
    // Makes a running ExecuteTask return soon. Called from another thread, while the task runs
    // or not; must be safe in both cases.
    virtual void InterruptTask() = 0;

private:
    std::atomic<bool> interrupted_{false};
    // Not owned; each must outlive the work.
    std::vector<std::reference_wrapper<SimpleWorkRetryCallback>> retryCallbacks_;
};

}  // namespace qrn
