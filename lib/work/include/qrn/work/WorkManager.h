#pragma once

#include <memory>

#include <boost/function.hpp>

#include "qrn/work/SimpleWorkRunner.h"
#include "qrn/work/WorkflowRunner.h"

namespace qrn {

// A pool of threads that runs functors and work runners. Every operation is thread-safe and
// returns at once.
class WorkManager {
public:
    WorkManager() = default;
    WorkManager(const WorkManager&) = delete;
    WorkManager& operator=(const WorkManager&) = delete;
    virtual ~WorkManager() = default;

    // Runs `functor` on a pool thread; exceptions it throws are swallowed.
    virtual void StartFunctor(boost::function<void()> functor) = 0;
    virtual void StartSimpleWorkRunner(SimpleWorkRunner runner) = 0;
    virtual void StartWorkflowRunner(WorkflowRunner runner) = 0;

    // Resets `work` and runs it on a pool thread outside any workflow.
    void StartSimpleWork(std::shared_ptr<SimpleWork> work);
};

}  // namespace qrn
