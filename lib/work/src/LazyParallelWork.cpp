/*
 * Runs an open-ended set of children while building only a limited number ahead.
 * QueueAvailableWork builds and queues a first batch of up to capacity_ children, and ProcessWork
 * then replaces each child that ends without failure by the next one from ConstructNextChild.
 * pending_ holds the children not yet finished, and constructed_ counts those built and supplies
 * their index.
 */
#include "qrn/work/LazyParallelWork.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "qrn/work/Workflow.h"

namespace qrn {

LazyParallelWork::LazyParallelWork(WorkCompleteCallback& callback, std::size_t capacity)
    : CompositeWork(callback), capacity_(capacity) {
    pending_.max_load_factor(1.0f);
    // Throws for a zero capacity, so the batch loop in QueueAvailableWork has room for at least
    // one child.
    LazyParallelWork::Reserve(capacity);
}

bool LazyParallelWork::AddWork(std::shared_ptr<Work> work) {
    Lock lock(Mutex());
    if (!pending_.insert(work).second) return false;
    AssignParentTo(std::move(work));
    return true;
}

bool LazyParallelWork::AddAndQueueWork(std::shared_ptr<Work> work, std::size_t index) {
    Lock lock(Mutex());
    // AddWork locks Mutex() again while this method holds it, so the mutex must be re-entrant.
    if (!AddWork(work)) return false;
    QueueAvailableWorkFor(std::move(work), RequireWorkflow(), index);
    return true;
}

void LazyParallelWork::Reserve(std::size_t size) {
    if (size == 0) {
        throw std::invalid_argument("LazyParallelWork::Reserve called with zero capacity");
    }
    Lock lock(Mutex());
    // With a load factor of 1, a size of 10 asks for at least 10 buckets, so ten pending children
    // fit without another rehash. capacity_ is not changed here.
    pending_.rehash(static_cast<std::size_t>(std::ceil(size / pending_.max_load_factor())));
}

void LazyParallelWork::Reset() {
    Lock lock(Mutex());
    CompositeWork::Reset();
    constructed_ = 0;
}

// Nothing to pass on: children are built only when they are about to be queued, and the workflow
// is handed over at that point.
void LazyParallelWork::AssignWorkflowToChildren(std::shared_ptr<Workflow>) {}

void LazyParallelWork::QueueAvailableWork(std::shared_ptr<Workflow> workflow) {
    std::vector<std::shared_ptr<Work>> batch;
    std::uint64_t start = 0;
    {
        // Children of the batch are built before any is queued: once queued, one may complete
        // on a pool thread and build the next child itself.
        Lock lock(Mutex());
        start = constructed_;
        // With capacity 3 and five children to build, the batch gets indexes 0, 1 and 2, and
        // ProcessWork later hands out 3 and 4. A null child means there are no more.
        while (constructed_ < capacity_) {
            auto child = ConstructNextChild();
            if (!child) break;
            if (AddWork(child)) batch.push_back(std::move(child));
            ++constructed_;
        }
    }
    for (std::size_t i = 0; i < batch.size(); ++i) {
        QueueAvailableWorkFor(batch[i], workflow, start + i);
    }
}

bool LazyParallelWork::IsWorkProgressValid(std::shared_ptr<const Work> child) const {
    return pending_.count(std::const_pointer_cast<Work>(child)) != 0;
}

CompositeWorkState LazyParallelWork::ProcessWork(std::shared_ptr<const Work> child,
                                                 const WorkStatus& status) {
    if (status.result == WorkResult::Failure) {
        return CompositeWorkState(WorkStatus(WorkResult::Error, status.data));
    }
    pending_.erase(std::const_pointer_cast<Work>(child));
    // The replacement joins pending_ before the empty check below; otherwise a capacity of 1 would
    // report success after the first child.
    if (auto next = ConstructNextChild()) {
        const std::size_t index = constructed_++;
        AddAndQueueWork(std::move(next), index);
    }
    if (pending_.empty()) return CompositeWorkState(WorkStatus(WorkResult::Success));
    return CompositeWorkState();
}

}  // namespace qrn
