/*
 * Runs a condition child and then one of two branches, depending on how the condition ended.
 * QueueAvailableWork starts the condition, and ProcessWork uses its result to queue a branch,
 * whose own status then becomes that of the composite. currentWork_ holds the one child whose
 * report is acceptable, so it has to move in step with what is queued.
 */
#include "qrn/work/ConditionalWork.h"

#include <stdexcept>

#include "qrn/work/Workflow.h"

namespace qrn {

ConditionalWork::ConditionalWork(WorkCompleteCallback& callback) : CompositeWork(callback) {}

void ConditionalWork::SetIfConditionWork(std::shared_ptr<Work> work) {
    Lock lock(Mutex());
    // The first work set stays; a later call is ignored without notice.
    if (ifConditionWork_) return;
    ifConditionWork_ = work;
    // Set here as well as in Reset, so that a first run accepts the condition's report without a
    // Reset before it.
    currentWork_ = work;
    AssignParentTo(std::move(work));
}

void ConditionalWork::SetThenStatementWork(std::shared_ptr<Work> work) {
    Lock lock(Mutex());
    if (thenStatementWork_) return;
    thenStatementWork_ = work;
    AssignParentTo(std::move(work));
}

void ConditionalWork::SetElseStatementWork(std::shared_ptr<Work> work) {
    Lock lock(Mutex());
    if (elseStatementWork_) return;
    elseStatementWork_ = work;
    AssignParentTo(std::move(work));
}

void ConditionalWork::Reset() {
    Lock lock(Mutex());
    CompositeWork::Reset();
    currentWork_ = ifConditionWork_;
    for (const auto& work : {ifConditionWork_, thenStatementWork_, elseStatementWork_}) {
        if (work) work->Reset();
    }
}

void ConditionalWork::AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) {
    Lock lock(Mutex());
    for (const auto& work : {ifConditionWork_, elseStatementWork_, thenStatementWork_}) {
        if (work) AssignWorkflowTo(work, workflow);
    }
}

void ConditionalWork::QueueAvailableWork(std::shared_ptr<Workflow> workflow) {
    Lock lock(Mutex());
    // Both branches are required although one will stay unused, so a missing one shows up before
    // the condition has run. Under StandardWorkflow::Start the exception puts the workflow back to
    // NotStarted.
    if (!ifConditionWork_ || !thenStatementWork_ || !elseStatementWork_) {
        throw std::logic_error(
            "ConditionalWork::QueueAvailableWork called with incomplete children");
    }
    QueueAvailableWorkFor(ifConditionWork_, std::move(workflow), 0);
}

bool ConditionalWork::IsWorkProgressValid(std::shared_ptr<const Work> child) const {
    return !State().completed && currentWork_ && currentWork_.get() == child.get();
}

CompositeWorkState ConditionalWork::ProcessWork(std::shared_ptr<const Work> child,
                                                const WorkStatus& status) {
    if (child.get() == ifConditionWork_.get()) {
        // The condition never fails the composite: its Failure chooses the else branch.
        currentWork_ =
            status.result == WorkResult::Success ? thenStatementWork_ : elseStatementWork_;
        // currentWork_ is switched before the branch is queued, since the branch could finish on
        // another thread and must then pass IsWorkProgressValid.
        QueueAvailableWorkFor(currentWork_, RequireWorkflow(), 0);
        return CompositeWorkState();
    }
    return CompositeWorkState(status);
}

}  // namespace qrn
