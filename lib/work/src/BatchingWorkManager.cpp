#include "qrn/work/BatchingWorkManager.h"

#include <iterator>

namespace qrn {

BatchingWorkManager::BatchingWorkManager(std::size_t threads, bool finishQueued)
    : AsioWorkManager(threads, false, 0), finishQueued_(finishQueued) {}

BatchingWorkManager::~BatchingWorkManager() {
    // The threads run Drain, which uses this object's fields: they stop before the fields go.
    Stop();
    if (!finishQueued_) return;
    for (;;) {
        std::deque<boost::function<void()>> batch;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            batch.swap(queue_);
        }
        if (batch.empty()) return;
        for (auto& task : batch) {
            try {
                task();
            } catch (...) {
            }
        }
    }
}

void BatchingWorkManager::StartFunctor(boost::function<void()> functor) {
    Enqueue(std::move(functor));
}

void BatchingWorkManager::StartSimpleWorkRunner(SimpleWorkRunner runner) {
    Enqueue(std::move(runner));
}

void BatchingWorkManager::StartWorkflowRunner(WorkflowRunner runner) { Enqueue(std::move(runner)); }

void BatchingWorkManager::Enqueue(boost::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(task));
        if (draining_) return;
        draining_ = true;
    }
    Post([this] { Drain(); });
}

void BatchingWorkManager::Drain() {
    std::deque<boost::function<void()>> batch;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) {
                draining_ = false;
                return;
            }
            batch.swap(queue_);
        }
        for (auto task = batch.begin(); task != batch.end(); ++task) {
            // A stopping pool runs no further task, as the plain pool drops its queue; those
            // that the destructor is to finish go back to the front of the queue, in order.
            if (IoContext().stopped()) {
                if (finishQueued_) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    queue_.insert(queue_.begin(), std::make_move_iterator(task),
                                  std::make_move_iterator(batch.end()));
                }
                return;
            }
            try {
                (*task)();
            } catch (...) {
                // As on the plain pool: a failing task does not stop the others.
            }
        }
        batch.clear();
    }
}

}  // namespace qrn
