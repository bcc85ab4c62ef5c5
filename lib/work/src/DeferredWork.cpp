#include "qrn/work/DeferredWork.h"

#include "qrn/work/NoOpWork.h"
#include "qrn/work/Workflow.h"

namespace qrn {

DeferredWork::DeferredWork(WorkCompleteCallback& callback) : CompositeWork(callback) {}

std::shared_ptr<DeferredWork> DeferredWork::Create(WorkCompleteCallback& callback) {
    return std::shared_ptr<DeferredWork>(new DeferredWork(callback));
}

bool DeferredWork::AssignWork(std::shared_ptr<Work> work) {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    if (deferredWork_) return false;
    if (!work) work = NoOpWork::Create();
    // Parent and workflow are set before the work is published under the mutex, so that a
    // concurrent QueueAvailableWork never sees a half-configured child. This only writes fields
    // of the new work (and of its subtree's deferred works), never takes another engine lock.
    AssignParentTo(work);
    deferredWork_ = std::move(work);
    return true;
}

std::shared_ptr<Work> DeferredWork::GetWork() const {
    std::lock_guard<std::mutex> lock(deferredMutex_);
    return deferredWork_;
}

bool DeferredWork::CheckWork() const { return GetWork() != nullptr; }

void DeferredWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "DeferredWork");
}

void DeferredWork::Reset() {
    Lock lock(Mutex());
    CompositeWork::Reset();
    if (auto work = GetWork()) work->Reset();
}

void DeferredWork::AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) {
    if (auto work = GetWork()) AssignWorkflowTo(work, std::move(workflow));
}

void DeferredWork::QueueAvailableWork(std::shared_ptr<Workflow> workflow) {
    AssignWork(nullptr);
    QueueAvailableWorkFor(GetWork(), std::move(workflow), 0);
}

bool DeferredWork::IsWorkProgressValid(std::shared_ptr<const Work> child) const {
    return GetWork().get() == child.get();
}

CompositeWorkState DeferredWork::ProcessWork(std::shared_ptr<const Work>,
                                             const WorkStatus& status) {
    return CompositeWorkState(status);
}

}  // namespace qrn
