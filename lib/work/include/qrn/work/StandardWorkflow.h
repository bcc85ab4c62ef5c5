#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "qrn/work/SimpleWork.h"
#include "qrn/work/WorkManager.h"
#include "qrn/work/Workflow.h"

namespace qrn {

// Heap order of the workflow queue: the front is the work with the smallest tree sequence.
struct dereference_lexicographic_priority_sort {
    bool operator()(const std::shared_ptr<SimpleWork>& lhs,
                    const std::shared_ptr<SimpleWork>& rhs) const {
        return *rhs < *lhs;
    }
};

// Runs a work tree: keeps the ready leaves in a queue ordered by tree sequence and dispatches at
// most maxRunning of them at once to a work manager. Every operation is thread-safe. Lock order:
// composite mutexes before the workflow mutex.
class StandardWorkflow : public Workflow, public std::enable_shared_from_this<StandardWorkflow> {
public:
    // Builds the workflow around `root` and assigns it to every work of the tree. The manager
    // must outlive the workflow.
    static std::shared_ptr<Workflow> Create(std::shared_ptr<Work> root, WorkManager& workManager,
                                            std::size_t maxRunning);

    StandardWorkflow(const StandardWorkflow&) = delete;
    StandardWorkflow& operator=(const StandardWorkflow&) = delete;

    void OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) override;
    bool Start() override;
    bool Interrupt() override;
    bool Resume() override;
    bool Retry() override;
    WorkflowState GetState() const override;
    bool HasStarted() const override;
    bool IsInterrupted() const override;
    bool HasRetryableError() const override;
    bool HasEnded() const override;
    // Interrupts the running leaves and sets Killed; false when already killed.
    bool Kill();
    bool Kill(const WorkStatus& status) override;
    void AddRetryableErrorCallback(WorkflowRetryableErrorCallback& callback) override;
    void QueueSimpleWork(std::shared_ptr<SimpleWork> work) override;
    void OnSimpleWorkComplete(std::shared_ptr<SimpleWork> work, const WorkStatus& status) override;
    std::shared_ptr<SimpleWork> OnSimpleWorkCompleteTakeNext(std::shared_ptr<SimpleWork> work,
                                                             const WorkStatus& status) override;

private:
    using Lock = std::unique_lock<std::recursive_mutex>;

    StandardWorkflow(std::shared_ptr<Work> root, WorkManager& workManager, std::size_t maxRunning);

    // Dispatches queued leaves while Running and below maxRunning; called with the lock held.
    // With `taken`, the first leaf is counted as running and stored there instead of posted.
    void Pump(std::shared_ptr<SimpleWork>* taken = nullptr);
    // Takes the report of a finished leaf; called with the lock held.
    void Finished(const std::shared_ptr<SimpleWork>& work, const WorkStatus& status);
    // Called with the lock held.
    void InterruptRunningWork();
    // Releases the lock before calling the retryable-error callbacks.
    void OnRetryableError(Lock& lock, std::shared_ptr<const Work> work, const WorkStatus& status);

    mutable std::recursive_mutex mutex_;
    // Runners posted to the work manager that have not started yet.
    std::atomic<std::size_t> waiting_{0};
    const std::shared_ptr<Work> root_;
    WorkManager& workManager_;
    // Heap by dereference_lexicographic_priority_sort.
    std::vector<std::shared_ptr<SimpleWork>> queue_;
    // Dispatched and not yet reported back.
    std::unordered_set<std::shared_ptr<SimpleWork>> running_;
    // Leaves that were running when a retryable error was reported: their own failure belongs
    // to that error, even when it arrives after the retry. Each leaves the set when it reports.
    std::unordered_set<const Work*> cutByError_;
    std::uint64_t maxRunning_;
    WorkflowState state_ = WorkflowState::NotStarted;
    // Not owned.
    std::vector<std::reference_wrapper<WorkflowRetryableErrorCallback>> retryableErrorCallbacks_;
};

}  // namespace qrn
