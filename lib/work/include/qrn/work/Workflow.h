#pragma once

#include <memory>

#include "qrn/work/WorkCompleteCallback.h"
#include "qrn/work/WorkStatus.h"
#include "qrn/work/WorkflowRetryableErrorCallback.h"
#include "qrn/work/WorkflowState.h"

namespace qrn {

class SimpleWork;

// A running work tree. Every operation is thread-safe.
class Workflow : protected WorkCompleteCallback {
public:
    ~Workflow() override = default;

    // Called for every work that completes, before its parent hears of it.
    void OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) override = 0;
    // Queues the first leaves and starts dispatching; false unless NotStarted.
    virtual bool Start() = 0;
    // Interrupts the running leaves; false unless Running or RetryableError.
    virtual bool Interrupt() = 0;
    // Dispatches again; false unless Interrupted or InterruptedWithRetryableError.
    virtual bool Resume() = 0;
    // Clears a retryable error; false unless RetryableError or InterruptedWithRetryableError.
    virtual bool Retry() = 0;
    virtual WorkflowState GetState() const = 0;
    virtual bool HasStarted() const = 0;
    virtual bool IsInterrupted() const = 0;
    virtual bool HasRetryableError() const = 0;
    virtual bool HasEnded() const = 0;
    // Ends the run and tells the root's callbacks `status`; false when already killed.
    virtual bool Kill(const WorkStatus& status) = 0;
    // Not owned; must outlive the workflow. Register before Start.
    virtual void AddRetryableErrorCallback(WorkflowRetryableErrorCallback& callback) = 0;
    // Resets the leaf and puts it in the queue (ignored once the run has ended).
    virtual void QueueSimpleWork(std::shared_ptr<SimpleWork> work) = 0;
    // A dispatched leaf has finished and reported; re-queues it when it was interrupted or hit a
    // retryable error, and dispatches more.
    virtual void OnSimpleWorkComplete(std::shared_ptr<SimpleWork> work,
                                      const WorkStatus& status) = 0;
    // As OnSimpleWorkComplete, but may hand one leaf that is to be dispatched back to the caller
    // instead, which then runs it on its own thread; null when there is none. The base hands
    // back nothing.
    virtual std::shared_ptr<SimpleWork> OnSimpleWorkCompleteTakeNext(
        std::shared_ptr<SimpleWork> work, const WorkStatus& status) {
        OnSimpleWorkComplete(std::move(work), status);
        return nullptr;
    }
};

}  // namespace qrn
