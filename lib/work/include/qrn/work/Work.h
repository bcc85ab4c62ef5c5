#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qrn/work/WorkCompleteCallback.h"
#include "qrn/work/WorkDescriptor.h"
#include "qrn/work/WorkStatus.h"

namespace qrn {

class CompositeWork;
class Workflow;

// A node of a work tree. The parent owns its children and the workflow owns the root; the
// references upward are weak. Callback lists, parent, workflow and tree sequence are written
// while the tree is built or queued and are not locked.
class Work : public WorkDescriptor {
public:
    Work() = default;
    // Registers `callback` as the first complete callback.
    explicit Work(WorkCompleteCallback& callback);
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() override = default;

    // Writes the work's class name under "name"; the base writes nothing. A subclass that
    // overrides it adds `using Work::Describe;` to keep the overload below visible.
    void Describe(boost::property_tree::ptree& tree) const override;
    // Whether a retryable error is tried again at once; the base says no.
    virtual bool Retry() const;
    // Prepares the work to run again from the start.
    virtual void Reset() = 0;
    // Describe(tree), then the status under a child "workStatus".
    virtual void Describe(const WorkStatus& status, boost::property_tree::ptree& tree) const;
    virtual std::shared_ptr<Work> GetSharedFromThis() = 0;
    virtual std::shared_ptr<const Work> GetSharedFromThis() const = 0;
    virtual void AssignParent(std::shared_ptr<CompositeWork> parent);
    // Stores the workflow and hands it on to the children.
    virtual void AssignWorkflow(std::shared_ptr<Workflow> workflow);
    virtual void AssignWorkflowToChildren(std::shared_ptr<Workflow> workflow) = 0;
    // Queues the leaves of this subtree that may run now.
    virtual void QueueAvailableWork(std::shared_ptr<Workflow> workflow) = 0;

    // Not synchronised (this and AssignTreeSequence): call while the tree is built or queued.
    void AddCompleteCallback(WorkCompleteCallback& callback);
    // The tree sequence becomes the parent's sequence followed by `index`.
    void AssignTreeSequence(const std::vector<std::size_t>& parentSequence, std::size_t index);
    // Announces the end of this work to the workflow, the own callbacks, then the parent, on the
    // calling thread. Thread-safe once the tree is built.
    void CompleteCallbacks(const WorkStatus& status) const;
    // Lexicographic order of the tree sequences (depth-first order of the tree).
    bool operator<(const Work& other) const;

    const std::vector<std::size_t>& TreeSequence() const { return treeSequence_; }
    std::shared_ptr<Workflow> GetWorkflow() const { return workflow_.lock(); }
    std::shared_ptr<CompositeWork> GetParent() const { return parent_.lock(); }

private:
    std::weak_ptr<Workflow> workflow_;
    // Not owned; each must outlive the work.
    std::vector<std::reference_wrapper<WorkCompleteCallback>> completeCallbacks_;
    std::weak_ptr<CompositeWork> parent_;
    // Child positions from the root to this work; empty for the root.
    std::vector<std::size_t> treeSequence_;
};

}  // namespace qrn
