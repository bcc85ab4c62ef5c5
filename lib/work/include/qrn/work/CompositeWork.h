#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "qrn/work/CompositeWorkState.h"
#include "qrn/work/Work.h"
#include "qrn/work/WorkCompleteCallback.h"

namespace qrn {

// A work that owns children, queues those that may run and decides from their statuses when it
// is complete. Must be owned by a shared pointer. The callback base is protected, not public, so
// that nobody registers a composite as a callback, while subclasses can still name the interface.
// Lock order: a composite's mutex before its descendants' and before the workflow's; it is released
// before the composite announces its end.
class CompositeWork : public Work,
                      protected WorkCompleteCallback,
                      public std::enable_shared_from_this<CompositeWork> {
public:
    CompositeWork() = default;
    explicit CompositeWork(WorkCompleteCallback& callback) : Work(callback) {}

    // Back to a default (not completed) state. Overrides call this first.
    void Reset() override;
    std::shared_ptr<Work> GetSharedFromThis() override;
    std::shared_ptr<const Work> GetSharedFromThis() const override;

    // Makes this composite the child's parent and hands on the workflow if known.
    virtual void AssignParentTo(std::shared_ptr<Work> child);
    // A child's report, on the thread that finished it. Thread-safe.
    void OnWorkComplete(std::shared_ptr<const Work> child, const WorkStatus& status) override;
    // Whether `child` may report now (called under the lock).
    virtual bool IsWorkProgressValid(std::shared_ptr<const Work> child) const = 0;
    // Decides on a Success or Failure of a valid child (called under the lock).
    virtual CompositeWorkState ProcessWork(std::shared_ptr<const Work> child,
                                           const WorkStatus& status) = 0;
    // Reset, then queue the first available children again.
    virtual void Restart();

    // Thread-safe.
    bool IsCompleted() const;
    void AssignWorkflowTo(std::shared_ptr<Work> child, std::shared_ptr<Workflow> workflow);
    // Gives the child this composite's sequence followed by `index`, then queues it.
    void QueueAvailableWorkFor(std::shared_ptr<Work> child, std::shared_ptr<Workflow> workflow,
                               std::size_t index);

protected:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // The three take the held lock.
    void UpdateState(Lock& lock, std::shared_ptr<const Work> child, const WorkStatus& status);
    void OnComplete(Lock& lock);
    void OnRetryableError(Lock& lock);

    // The workflow this composite belongs to; std::bad_weak_ptr when it is gone.
    std::shared_ptr<Workflow> RequireWorkflow() const;
    // Guards the state and the kinds' own fields.
    std::recursive_mutex& Mutex() const { return mutex_; }
    const CompositeWorkState& State() const { return state_; }

private:
    mutable std::recursive_mutex mutex_;
    CompositeWorkState state_;
};

}  // namespace qrn
