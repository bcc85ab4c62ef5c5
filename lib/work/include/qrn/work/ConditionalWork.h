#pragma once

#include <memory>

#include "qrn/work/CompositeWork.h"

namespace qrn {

// Runs a condition work, then the then-statement on its Success or the else-statement on its
// Failure, and ends with the chosen statement's status.
class ConditionalWork : public CompositeWork {
public:
    explicit ConditionalWork(WorkCompleteCallback& callback);

    // Each can be set once; later calls are ignored. Call while the tree is built.
    void SetIfConditionWork(std::shared_ptr<Work> work);
    void SetThenStatementWork(std::shared_ptr<Work> work);
    void SetElseStatementWork(std::shared_ptr<Work> work);

    void Reset() override;
    void AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) override;
    // std::logic_error unless all three works are set.
    void QueueAvailableWork(std::shared_ptr<Workflow> workflow) override;
    bool IsWorkProgressValid(std::shared_ptr<const Work> child) const override;
    CompositeWorkState ProcessWork(std::shared_ptr<const Work> child,
                                   const WorkStatus& status) override;

private:
    std::shared_ptr<Work> ifConditionWork_;
    std::shared_ptr<Work> thenStatementWork_;
    std::shared_ptr<Work> elseStatementWork_;
    // The condition, or the statement it chose.
    std::shared_ptr<Work> currentWork_;
};

}  // namespace qrn
