/*
 * Turns the reports of a composite's children into the composite's own outcome. OnWorkComplete
 * passes each report through UpdateState, where ProcessWork judges Success and Failure, and then
 * either announces the end through CompleteCallbacks or restarts the children. One mutex guards
 * the state and is released before those callbacks run, since they lead into the parent.
 */
#include "qrn/work/CompositeWork.h"

#include "qrn/work/WorkErrorData.h"
#include "qrn/work/Workflow.h"

namespace qrn {

void CompositeWork::Reset() {
    Lock lock(mutex_);
    state_ = CompositeWorkState();
}

std::shared_ptr<Work> CompositeWork::GetSharedFromThis() { return shared_from_this(); }

std::shared_ptr<const Work> CompositeWork::GetSharedFromThis() const { return shared_from_this(); }

void CompositeWork::AssignParentTo(std::shared_ptr<Work> child) {
    child->AssignParent(shared_from_this());
    // Children added after the workflow was assigned still learn it.
    if (auto workflow = GetWorkflow()) child->AssignWorkflow(workflow);
}

void CompositeWork::OnWorkComplete(std::shared_ptr<const Work> child, const WorkStatus& status) {
    Lock lock(mutex_);
    // Late reports after completion are ignored.
    if (state_.completed) return;
    UpdateState(lock, child, status);
    // This tests the composite's own state: a child's RetryableError leaves it unchanged, so
    // ProcessWork has to return that result to cause a restart.
    if (state_.completed) {
        OnComplete(lock);
    } else if (state_.status.result == WorkResult::RetryableError) {
        OnRetryableError(lock);
    }
}

void CompositeWork::Restart() {
    // Reset locks the mutex again on this thread, so it must be recursive. Holding it throughout
    // keeps child reports out between clearing and queueing.
    Lock lock(mutex_);
    Reset();
    QueueAvailableWork(RequireWorkflow());
}

bool CompositeWork::IsCompleted() const {
    Lock lock(mutex_);
    return state_.completed;
}

void CompositeWork::AssignWorkflowTo(std::shared_ptr<Work> child,
                                     std::shared_ptr<Workflow> workflow) {
    child->AssignWorkflow(std::move(workflow));
}

void CompositeWork::QueueAvailableWorkFor(std::shared_ptr<Work> child,
                                          std::shared_ptr<Workflow> workflow, std::size_t index) {
    // Must precede queueing, because the workflow orders leaves by this sequence: parent {0, 2}
    // with index 1 gives {0, 2, 1}.
    child->AssignTreeSequence(TreeSequence(), index);
    child->QueueAvailableWork(std::move(workflow));
}

void CompositeWork::UpdateState(Lock&, std::shared_ptr<const Work> child,
                                const WorkStatus& status) {
    // Checked first, so an unexpected child ends in this error whatever its own status was.
    if (!IsWorkProgressValid(child)) {
        state_ = CompositeWorkState(WorkStatus(
            WorkResult::Error,
            WorkErrorData::Create("Invalid child progress for CompositeWork::OnWorkComplete")));
    } else if (status.result == WorkResult::Error) {
        state_ = CompositeWorkState(status);
    } else if (status.result == WorkResult::Interrupted ||
               status.result == WorkResult::RetryableError) {
        // Wait: the workflow puts the leaf back into its queue.
    } else {
        state_ = ProcessWork(child, status);
    }
}

void CompositeWork::OnComplete(Lock& lock) {
    if (state_.status.result == WorkResult::Success) state_.status.data.reset();
    // Copied before unlocking: another thread may reset the state once the lock is released.
    const WorkStatus status = state_.status;
    lock.unlock();
    CompleteCallbacks(status);
}

void CompositeWork::OnRetryableError(Lock& lock) {
    // With a LimitedRetryable maximum of 2, two calls return true and restart silently; the third
    // returns false, so the error is announced before restarting.
    state_.status.retry = Retry();
    if (!state_.status.retry) {
        const WorkStatus status = state_.status;
        lock.unlock();
        CompleteCallbacks(status);
        lock.lock();
    }
    Restart();
}

// Throws when the workflow was never assigned or is already destroyed, as only a weak reference is
// held.
std::shared_ptr<Workflow> CompositeWork::RequireWorkflow() const {
    auto workflow = GetWorkflow();
    if (!workflow) throw std::bad_weak_ptr();
    return workflow;
}

}  // namespace qrn
