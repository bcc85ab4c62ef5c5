#pragma once

#include <memory>
#include <mutex>

#include "qrn/work/CompositeWork.h"

namespace qrn {

// A composite whose single child is chosen while the tree runs. The first assignment wins; if
// the work is queued before any assignment, a NoOpWork runs in its place.
class DeferredWork : public CompositeWork {
public:
    static std::shared_ptr<DeferredWork> Create(WorkCompleteCallback& callback);

    // Assigns `work` (a NoOpWork when empty) unless a work is already assigned; returns whether
    // it did. Thread-safe.
    bool AssignWork(std::shared_ptr<Work> work);
    // Thread-safe.
    std::shared_ptr<Work> GetWork() const;
    // Whether a work is assigned. Thread-safe.
    bool CheckWork() const;

    // Writes "name" = "DeferredWork".
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    void Reset() override;
    void AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) override;
    void QueueAvailableWork(std::shared_ptr<Workflow> workflow) override;
    bool IsWorkProgressValid(std::shared_ptr<const Work> child) const override;
    CompositeWorkState ProcessWork(std::shared_ptr<const Work> child,
                                   const WorkStatus& status) override;

protected:
    explicit DeferredWork(WorkCompleteCallback& callback);

private:
    // Guards deferredWork_ only; never held while calling into other engine objects' locks.
    mutable std::mutex deferredMutex_;
    std::shared_ptr<Work> deferredWork_;
};

}  // namespace qrn
