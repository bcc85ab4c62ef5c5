#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "qrn/work/CompositeWork.h"

namespace qrn {

// Runs children side by side that it builds on demand, keeping at most `capacity` of them alive;
// each success is replaced by the next child built.
class LazyParallelWork : public CompositeWork {
public:
    // std::invalid_argument for a zero capacity.
    LazyParallelWork(WorkCompleteCallback& callback, std::size_t capacity);

    // Adds a child not yet present and makes this its parent; returns whether it was new.
    bool AddWork(std::shared_ptr<Work> work);
    // AddWork, and queues a new child with `index` to this composite's workflow.
    bool AddAndQueueWork(std::shared_ptr<Work> work, std::size_t index);
    // std::invalid_argument for zero.
    virtual void Reserve(std::size_t size);
    // The next child, fully built, or empty when none is left. Called under the lock from
    // ProcessWork, and from QueueAvailableWork; must not block.
    virtual std::shared_ptr<Work> ConstructNextChild() = 0;

    void Reset() override;
    void AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) override;
    void QueueAvailableWork(std::shared_ptr<Workflow> workflow) override;
    bool IsWorkProgressValid(std::shared_ptr<const Work> child) const override;
    CompositeWorkState ProcessWork(std::shared_ptr<const Work> child,
                                   const WorkStatus& status) override;

protected:
    std::uint64_t Capacity() const { return capacity_; }
    // Children constructed since the last reset.
    std::uint64_t Constructed() const { return constructed_; }

private:
    // Children alive and not yet completed.
    std::unordered_set<std::shared_ptr<Work>> pending_;
    std::uint64_t capacity_;
    std::uint64_t constructed_ = 0;
};

}  // namespace qrn
