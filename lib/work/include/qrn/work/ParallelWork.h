#pragma once

#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include "qrn/work/CompositeWork.h"

namespace qrn {

// Runs all its children side by side; succeeds when all succeeded, a Failure of any child
// completes it at once with Error.
class ParallelWork : public CompositeWork {
public:
    ParallelWork(WorkCompleteCallback& callback, std::size_t reserve);

    // Adds a child once; a child already present is ignored. Call while the tree is built.
    void AddWork(std::shared_ptr<Work> work);
    virtual void Reserve(std::size_t size);

    void Reset() override;
    void AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) override;
    void QueueAvailableWork(std::shared_ptr<Workflow> workflow) override;
    bool IsWorkProgressValid(std::shared_ptr<const Work> child) const override;
    CompositeWorkState ProcessWork(std::shared_ptr<const Work> child,
                                   const WorkStatus& status) override;

protected:
    const std::vector<std::shared_ptr<Work>>& Children() const { return children_; }

private:
    std::vector<std::shared_ptr<Work>> children_;
    // Children not yet completed.
    std::unordered_set<std::shared_ptr<Work>> pending_;
};

}  // namespace qrn
