#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qrn/work/CompositeWork.h"

namespace qrn {

// Runs its children one after the other; ends with the last child's status, or early with the
// first Failure or Error.
class SequentialWork : public CompositeWork {
public:
    explicit SequentialWork(std::size_t reserve);
    SequentialWork(WorkCompleteCallback& callback, std::size_t reserve);

    // Appends a child (no duplicate test). Call while the tree is built.
    void AddWorkToSequence(std::shared_ptr<Work> work);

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
    // Index of the running child.
    std::uint64_t current_ = 0;
};

}  // namespace qrn
