/*
 * Implements the leaves of a work tree, which do the actual work on a thread. A leaf queues itself
 * with the workflow; Execute then runs the task, repeating it while Retry allows, and returns the
 * final status without calling the completion callbacks. Interruption is cooperative, through a
 * flag that Execute reads between attempts and a hook for the running task.
 */
#include "qrn/work/SimpleWork.h"

#include <exception>

#include "qrn/work/LimitedRetrySimpleWork.h"
#include "qrn/work/NoOpWork.h"
#include "qrn/work/WorkExceptionData.h"
#include "qrn/work/Workflow.h"

namespace qrn {

// Without this an interrupted leaf that is queued again would return Interrupted before doing
// anything.
void SimpleWork::Reset() { interrupted_.exchange(false); }

std::shared_ptr<Work> SimpleWork::GetSharedFromThis() { return shared_from_this(); }

std::shared_ptr<const Work> SimpleWork::GetSharedFromThis() const { return shared_from_this(); }

void SimpleWork::AssignWorkflowToChildren(std::shared_ptr<Workflow>) {}

void SimpleWork::QueueAvailableWork(std::shared_ptr<Workflow> workflow) {
    workflow->QueueSimpleWork(shared_from_this());
}

WorkStatus SimpleWork::Execute() {
    WorkStatus status(WorkResult::Error);
    for (;;) {
        // Checked only before an attempt, so a task that still succeeds after an interrupt keeps
        // its Success.
        if (Interrupted()) {
            status = WorkStatus(WorkResult::Interrupted);
            break;
        }
        try {
            status = ExecuteTask();
            if (status.result != WorkResult::RetryableError) {
                status.retry = false;
                break;
            }
            // When Retry refuses, the caller gets RetryableError with retry false, which is the
            // combination that moves StandardWorkflow into its retryable error state.
            status.retry = Retry();
            if (status.retry) RetryCallbacks(status);
            if (!status.retry) break;
        } catch (...) {
            status =
                WorkStatus(WorkResult::Error, WorkExceptionData::Create(std::current_exception()));
            break;
        }
    }
    return status;
}

void SimpleWork::Interrupt() {
    // The flag is set before the task is told to stop, so that a task answering with
    // RetryableError does not get another attempt.
    interrupted_.exchange(true);
    InterruptTask();
}

void SimpleWork::AddRetryCallback(SimpleWorkRetryCallback& callback) {
    retryCallbacks_.emplace_back(callback);
}

void SimpleWork::RetryCallbacks(const WorkStatus& status) const {
    const std::shared_ptr<const SimpleWork> self = shared_from_this();
    for (SimpleWorkRetryCallback& callback : retryCallbacks_) {
        callback.OnSimpleWorkRetry(self, status);
    }
}

bool LimitedRetrySimpleWork::Retry() const { return retryable_.Retry(); }

void LimitedRetrySimpleWork::Reset() {
    SimpleWork::Reset();
    // StandardWorkflow resets a leaf each time it queues it, so a leaf queued again after an
    // interrupt or a manual retry starts with its count reset.
    retryable_.Reset();
}

std::shared_ptr<NoOpWork> NoOpWork::Create() { return std::shared_ptr<NoOpWork>(new NoOpWork()); }

std::shared_ptr<NoOpWork> NoOpWork::Create(WorkCompleteCallback& callback) {
    return std::shared_ptr<NoOpWork>(new NoOpWork(callback));
}

void NoOpWork::Describe(boost::property_tree::ptree& tree) const { tree.put("name", "NoOpWork"); }

WorkStatus NoOpWork::ExecuteTask() { return WorkStatus(WorkResult::Success); }

void NoOpWork::InterruptTask() {}

}  // namespace qrn
