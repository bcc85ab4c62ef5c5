#pragma once

#include <cstddef>
#include <deque>
#include <mutex>

#include <boost/function.hpp>

#include "qrn/work/AsioWorkManager.h"

namespace qrn {

// A pool for many short tasks: they wait in one queue, and a single handler at a time runs them
// in order until the queue is empty. A pool thread is woken only when a task arrives at an idle
// pool, not for every task. On destruction the running task is waited for; the tasks still queued
// are dropped, or with `finishQueued` run in order on the destroying thread, with those they
// queue meanwhile. Its threads start as tasks come. Must not be destroyed from one of its own
// threads.
class BatchingWorkManager : public AsioWorkManager {
public:
    explicit BatchingWorkManager(std::size_t threads, bool finishQueued = false);
    ~BatchingWorkManager() override;

    void StartFunctor(boost::function<void()> functor) override;
    void StartSimpleWorkRunner(SimpleWorkRunner runner) override;
    void StartWorkflowRunner(WorkflowRunner runner) override;

private:
    void Enqueue(boost::function<void()> task);
    // Runs the queued tasks, and those that arrive meanwhile, until none is left.
    void Drain();

    std::mutex mutex_;
    std::deque<boost::function<void()>> queue_;
    // A Drain is posted or running; later tasks join its queue.
    bool draining_ = false;
    const bool finishQueued_;
};

}  // namespace qrn
