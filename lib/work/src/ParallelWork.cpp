/*
 * Queues all its children at once and succeeds when the last of them has finished. children_ keeps
 * the full list in insertion order for queueing and for later runs, while pending_ starts with the
 * same works and shrinks as ProcessWork removes finished ones. A child that has left pending_ no
 * longer passes IsWorkProgressValid.
 */
#include "qrn/work/ParallelWork.h"

#include <cmath>

#include "qrn/work/Workflow.h"

namespace qrn {

ParallelWork::ParallelWork(WorkCompleteCallback& callback, std::size_t reserve)
    : CompositeWork(callback) {
    pending_.max_load_factor(1.0f);
    ParallelWork::Reserve(reserve);
}

void ParallelWork::AddWork(std::shared_ptr<Work> work) {
    // A work added twice is dropped here, before it reaches children_, so that it is not queued
    // twice.
    if (!pending_.insert(work).second) return;
    children_.push_back(work);
    AssignParentTo(std::move(work));
}

void ParallelWork::Reserve(std::size_t size) {
    children_.reserve(size);
    pending_.rehash(static_cast<std::size_t>(std::ceil(size / pending_.max_load_factor())));
}

void ParallelWork::Reset() {
    Lock lock(Mutex());
    CompositeWork::Reset();
    pending_.clear();
    // Refilled from children_, because the previous run removed the works that finished.
    pending_.insert(children_.begin(), children_.end());
    for (const auto& child : children_) child->Reset();
}

void ParallelWork::AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) {
    for (const auto& child : children_) AssignWorkflowTo(child, workflow);
}

void ParallelWork::QueueAvailableWork(std::shared_ptr<Workflow> workflow) {
    for (std::size_t i = 0; i < children_.size(); ++i) {
        QueueAvailableWorkFor(children_[i], workflow, i);
    }
}

bool ParallelWork::IsWorkProgressValid(std::shared_ptr<const Work> child) const {
    return pending_.count(std::const_pointer_cast<Work>(child)) != 0;
}

CompositeWorkState ParallelWork::ProcessWork(std::shared_ptr<const Work> child,
                                             const WorkStatus& status) {
    if (status.result == WorkResult::Failure) {
        // A failed child fails the whole set; the workflow interrupts the others.
        return CompositeWorkState(WorkStatus(WorkResult::Error, status.data));
    }
    // The cast only matches the key type of the set. With three children the first two successes
    // leave 2 and 1 pending, and the third empties the set and completes the composite.
    pending_.erase(std::const_pointer_cast<Work>(child));
    if (pending_.empty()) return CompositeWorkState(WorkStatus(WorkResult::Success));
    return CompositeWorkState();
}

}  // namespace qrn
