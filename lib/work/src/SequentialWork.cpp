/*
 * Runs children one after another, and adds a variant that starts the whole sequence over when a
 * child fails. QueueAvailableWork queues the first child, and ProcessWork queues the next after
 * each success until the last child's status, or the first status other than success, becomes that
 * of the composite. current_ is the index of the child allowed to report.
 */
#include "qrn/work/SequentialWork.h"

#include "qrn/work/LimitedRetrySequentialWork.h"
#include "qrn/work/Workflow.h"

namespace qrn {

SequentialWork::SequentialWork(std::size_t reserve) { children_.reserve(reserve); }

SequentialWork::SequentialWork(WorkCompleteCallback& callback, std::size_t reserve)
    : CompositeWork(callback) {
    children_.reserve(reserve);
}

void SequentialWork::AddWorkToSequence(std::shared_ptr<Work> work) {
    children_.push_back(work);
    AssignParentTo(std::move(work));
}

void SequentialWork::Reset() {
    Lock lock(Mutex());
    CompositeWork::Reset();
    current_ = 0;
    for (const auto& child : children_) child->Reset();
}

void SequentialWork::AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) {
    for (const auto& child : children_) AssignWorkflowTo(child, workflow);
}

void SequentialWork::QueueAvailableWork(std::shared_ptr<Workflow> workflow) {
    if (children_.empty()) return;
    QueueAvailableWorkFor(children_.front(), std::move(workflow), 0);
}

bool SequentialWork::IsWorkProgressValid(std::shared_ptr<const Work> child) const {
    // Only the child at current_ may report, so a late or repeated report from an earlier one
    // cannot advance the sequence.
    return !State().completed && !children_.empty() && current_ < children_.size() &&
           children_[current_].get() == child.get();
}

CompositeWorkState SequentialWork::ProcessWork(std::shared_ptr<const Work>,
                                               const WorkStatus& status) {
    // With three children, success at current_ 0 and 1 moves on to the next; at 2 the test is 3 <
    // 3, so the last status is passed up.
    if (status.result == WorkResult::Success && current_ + 1 < children_.size()) {
        // Advanced before queueing, so that the next child is already the valid one if it finishes
        // at once on another thread.
        ++current_;
        QueueAvailableWorkFor(children_[current_], RequireWorkflow(), 0);
        return CompositeWorkState();
    }
    return CompositeWorkState(status);
}

LimitedRetrySequentialWork::LimitedRetrySequentialWork(WorkCompleteCallback& callback,
                                                       std::size_t maxRetries, std::size_t reserve)
    : SequentialWork(callback, reserve), retryable_(maxRetries) {}

bool LimitedRetrySequentialWork::Retry() const { return retryable_.Retry(); }

void LimitedRetrySequentialWork::Reset() {
    Lock lock(Mutex());
    retryable_.Reset();
    SequentialWork::Reset();
}

CompositeWorkState LimitedRetrySequentialWork::ProcessWork(std::shared_ptr<const Work> child,
                                                           const WorkStatus& status) {
    // Failure alone is turned into a retry; other results, Error among them, take the normal path
    // of the sequence.
    if (status.result == WorkResult::Failure) {
        // Incomplete, but starts the retry path of OnWorkComplete.
        CompositeWorkState state(WorkStatus(WorkResult::RetryableError, status.data));
        return state;
    }
    return SequentialWork::ProcessWork(std::move(child), status);
}

void LimitedRetrySequentialWork::Restart() {
    Lock lock(Mutex());
    // Not the virtual Reset: the retry count survives restarts.
    SequentialWork::Reset();
    // Queued only after the reset, which has put current_ back to 0 and reset each child. Those
    // child resets are virtual, so a nested limited-retry child does get its own count back.
    QueueAvailableWork(RequireWorkflow());
}

}  // namespace qrn
