#include "qrn/work/BatchingWorkManager.h"

#include <boost/asio/post.hpp>

namespace qrn {

BatchingWorkManager::BatchingWorkManager(std::size_t threads) : AsioWorkManager(threads, false) {}

BatchingWorkManager::~BatchingWorkManager() {
    // The threads run Drain, which uses this object's fields: they stop before the fields go.
    Stop();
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
    boost::asio::post(IoContext(), [this] { Drain(); });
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
        for (auto& task : batch) {
            // A stopping pool runs no further task, as the plain pool drops its queue.
            if (IoContext().stopped()) return;
            try {
                task();
            } catch (...) {
                // As on the plain pool: a failing task does not stop the others.
            }
        }
        batch.clear();
    }
}

}  // namespace qrn
