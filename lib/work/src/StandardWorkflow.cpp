/*
 * Schedules the leaves of a work tree on a WorkManager, with at most maxRunning_ of them running
 * at a time. Leaves enter queue_, Pump moves them to running_ and starts them, and each completion
 * comes back twice: first through OnWorkComplete, which may change the state, then through
 * OnSimpleWorkComplete or its TakeNext form, which frees the slot and pumps again. Interruption
 * and retryable errors stop dispatching but keep the queue, so that Resume and Retry can carry on
 * from there. mutex_ guards all of this and must be re-entrant, as locked methods call each other.
 */
#include "qrn/work/StandardWorkflow.h"

#include <algorithm>
#include <cmath>

namespace qrn {

StandardWorkflow::StandardWorkflow(std::shared_ptr<Work> root, WorkManager& workManager,
                                   std::size_t maxRunning)
    : root_(std::move(root)), workManager_(workManager), maxRunning_(maxRunning) {
    running_.max_load_factor(1.0f);
}

std::shared_ptr<Workflow> StandardWorkflow::Create(std::shared_ptr<Work> root,
                                                   WorkManager& workManager,
                                                   std::size_t maxRunning) {
    std::shared_ptr<StandardWorkflow> workflow(new StandardWorkflow(root, workManager, maxRunning));
    // Done after construction, because the tree needs a shared pointer to the workflow, which does
    // not exist inside the constructor.
    root->AssignWorkflow(workflow);
    return workflow;
}

bool StandardWorkflow::Start() {
    {
        Lock lock(mutex_);
        if (state_ != WorkflowState::NotStarted) return false;
        state_ = WorkflowState::Running;
    }
    // The tree is queued without the workflow lock: composites take their own mutex while
    // queueing, and the lock order is composite first, then workflow. Nothing is dispatched
    // before the Pump below, and a concurrent Start sees Running and returns false.
    try {
        root_->QueueAvailableWork(shared_from_this());
    } catch (...) {
        Lock lock(mutex_);
        // If another thread has interrupted or killed the workflow meanwhile, that state is kept.
        // Otherwise the leaves queued so far are dropped, so that a second Start does not queue
        // them twice.
        if (state_ == WorkflowState::Running) {
            state_ = WorkflowState::NotStarted;
            queue_.clear();
        }
        throw;
    }
    Lock lock(mutex_);
    Pump();
    return true;
}

bool StandardWorkflow::Interrupt() {
    Lock lock(mutex_);
    if (state_ == WorkflowState::Running) {
        state_ = WorkflowState::Interrupted;
    } else if (state_ == WorkflowState::RetryableError) {
        // Keeps the error on record while interrupted, so both conditions must be lifted before
        // work goes on.
        state_ = WorkflowState::InterruptedWithRetryableError;
    } else {
        return false;
    }
    InterruptRunningWork();
    return true;
}

bool StandardWorkflow::Resume() {
    Lock lock(mutex_);
    if (state_ == WorkflowState::Interrupted) {
        state_ = WorkflowState::Running;
    } else if (state_ == WorkflowState::InterruptedWithRetryableError) {
        // From InterruptedWithRetryableError, Resume leads to RetryableError and Retry then to
        // Running; in the opposite order the path goes through Interrupted. Pump does nothing
        // until Running is reached.
        state_ = WorkflowState::RetryableError;
    } else {
        return false;
    }
    Pump();
    return true;
}

bool StandardWorkflow::Retry() {
    Lock lock(mutex_);
    if (state_ == WorkflowState::RetryableError) {
        state_ = WorkflowState::Running;
    } else if (state_ == WorkflowState::InterruptedWithRetryableError) {
        state_ = WorkflowState::Interrupted;
    } else {
        return false;
    }
    Pump();
    return true;
}

WorkflowState StandardWorkflow::GetState() const {
    Lock lock(mutex_);
    return state_;
}

bool StandardWorkflow::HasStarted() const { return GetState() != WorkflowState::NotStarted; }

bool StandardWorkflow::IsInterrupted() const {
    const auto state = GetState();
    return state == WorkflowState::Interrupted ||
           state == WorkflowState::InterruptedWithRetryableError;
}

bool StandardWorkflow::HasRetryableError() const {
    const auto state = GetState();
    return state == WorkflowState::RetryableError ||
           state == WorkflowState::InterruptedWithRetryableError;
}

bool StandardWorkflow::HasEnded() const {
    const auto state = GetState();
    return state == WorkflowState::Finished || state == WorkflowState::Killed;
}

bool StandardWorkflow::Kill() {
    Lock lock(mutex_);
    if (state_ == WorkflowState::Killed) return false;
    // Must come before the state change, since Interrupt acts only on a running or retryable-error
    // workflow. Its result does not matter: a workflow that has not started or has finished is
    // marked Killed too.
    Interrupt();
    state_ = WorkflowState::Killed;
    return true;
}

bool StandardWorkflow::Kill(const WorkStatus& status) {
    if (!Kill()) return false;
    // Called without the lock, and with the state already Killed, so the report that comes back to
    // OnWorkComplete changes nothing.
    root_->CompleteCallbacks(status);
    return true;
}

void StandardWorkflow::AddRetryableErrorCallback(WorkflowRetryableErrorCallback& callback) {
    Lock lock(mutex_);
    retryableErrorCallbacks_.emplace_back(callback);
}

void StandardWorkflow::QueueSimpleWork(std::shared_ptr<SimpleWork> work) {
    Lock lock(mutex_);
    if (state_ == WorkflowState::Finished || state_ == WorkflowState::Killed) return;
    // Clears a leftover interrupt flag, since the same leaf may come back here after being
    // interrupted.
    work->Reset();
    queue_.push_back(std::move(work));
    std::push_heap(queue_.begin(), queue_.end(), dereference_lexicographic_priority_sort());
}

void StandardWorkflow::Finished(const std::shared_ptr<SimpleWork>& work, const WorkStatus& status) {
    running_.erase(work);
    cutByError_.erase(work.get());
    // An interrupted or retryable leaf goes back into the queue even while the workflow is
    // stopped; it waits there until Resume or Retry. After the end it is dropped.
    if (state_ != WorkflowState::Finished && state_ != WorkflowState::Killed &&
        (status.result == WorkResult::Interrupted || status.result == WorkResult::RetryableError)) {
        QueueSimpleWork(work);
    }
}

void StandardWorkflow::OnSimpleWorkComplete(std::shared_ptr<SimpleWork> work,
                                            const WorkStatus& status) {
    Lock lock(mutex_);
    Finished(work, status);
    Pump();
}

std::shared_ptr<SimpleWork> StandardWorkflow::OnSimpleWorkCompleteTakeNext(
    std::shared_ptr<SimpleWork> work, const WorkStatus& status) {
    Lock lock(mutex_);
    Finished(work, status);
    std::shared_ptr<SimpleWork> next;
    // The next leaf, if handed over, already counts in running_, so the caller has to execute it
    // and report it like a dispatched one.
    Pump(&next);
    return next;
}

void StandardWorkflow::OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) {
    // Every work of the tree reports here, most of them a success that changes nothing: only an
    // error or the end of the root takes the lock (the root never changes).
    if (work.get() != root_.get() && status.result != WorkResult::Error &&
        status.result != WorkResult::RetryableError) {
        return;
    }
    Lock lock(mutex_);
    if (state_ == WorkflowState::NotStarted || state_ == WorkflowState::Finished ||
        state_ == WorkflowState::Killed) {
        return;
    }
    // A root that ends as Interrupted or RetryableError does not finish the workflow, as its
    // leaves may still run again.
    const bool rootEnded = work.get() == root_.get() && (status.result == WorkResult::Success ||
                                                         status.result == WorkResult::Failure);
    if (status.result == WorkResult::Error || rootEnded) {
        InterruptRunningWork();
        state_ = WorkflowState::Finished;
    } else if (status.result == WorkResult::RetryableError && !status.retry &&
               state_ != WorkflowState::RetryableError &&
               state_ != WorkflowState::InterruptedWithRetryableError &&
               !cutByError_.contains(work.get())) {
        OnRetryableError(lock, std::move(work), status);
    }
}

// Starts queued leaves until the limit is reached, the queue is empty or the workflow is not
// Running; the caller holds mutex_. With a limit of 4, two running and five queued, it starts two.
// If taken is given, the first suitable leaf is returned through it instead of being posted.
void StandardWorkflow::Pump(std::shared_ptr<SimpleWork>* taken) {
    std::shared_ptr<Workflow> self;
    while (state_ == WorkflowState::Running && running_.size() < maxRunning_ && !queue_.empty()) {
        // pop_heap moves the top element to the back of the vector, which is why the leaf is taken
        // from there.
        std::pop_heap(queue_.begin(), queue_.end(), dereference_lexicographic_priority_sort());
        auto work = std::move(queue_.back());
        queue_.pop_back();
        running_.insert(work);
        // Only while no runner posted earlier still waits for a thread: it would otherwise be
        // overtaken by a leaf dispatched after it.
        if (taken && !*taken && waiting_.load() == 0) {
            *taken = std::move(work);
            continue;
        }
        if (!self) self = shared_from_this();
        // Counted before posting, because the runner may start and subtract at once; counting
        // afterwards could wrap the unsigned counter below zero. The runner also holds self, which
        // keeps waiting_ alive for it.
        waiting_.fetch_add(1);
        try {
            workManager_.StartWorkflowRunner(WorkflowRunner(std::move(work), self, &waiting_));
        } catch (...) {
            waiting_.fetch_sub(1);
            throw;
        }
    }
}

void StandardWorkflow::InterruptRunningWork() {
    for (const auto& work : running_) work->Interrupt();
}

void StandardWorkflow::OnRetryableError(Lock& lock, std::shared_ptr<const Work> work,
                                        const WorkStatus& status) {
    InterruptRunningWork();
    // Remembers the leaves stopped by this error. If A fails while B runs and Retry is called
    // before B returns, a RetryableError from B is caused by the same stop and must not raise a
    // second error. Finished removes the entry when the leaf comes back.
    for (const auto& running : running_) cutByError_.insert(running.get());
    state_ = state_ == WorkflowState::Running ? WorkflowState::RetryableError
                                              : WorkflowState::InterruptedWithRetryableError;
    // Copied so that a callback added meanwhile cannot disturb the loop, which runs without the
    // lock. Callbacks may therefore call Retry or Interrupt without holding up other threads.
    const auto callbacks = retryableErrorCallbacks_;
    const std::shared_ptr<const Workflow> self = shared_from_this();
    lock.unlock();
    for (WorkflowRetryableErrorCallback& callback : callbacks) {
        callback.OnWorkflowRetryableError(self, work, status);
    }
}

}  // namespace qrn
