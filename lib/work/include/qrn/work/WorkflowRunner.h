#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace qrn {

class SimpleWork;
class Workflow;

// Runs one dispatched leaf on a pool thread and reports it to its workflow. Keeps both alive
// until it has run. Copyable.
class WorkflowRunner {
public:
    // `waiting`, when given, counts the runners posted but not yet started; this one counts
    // itself out when it starts. It lives in the workflow, which the runner keeps alive.
    WorkflowRunner(std::shared_ptr<SimpleWork> work, std::shared_ptr<Workflow> workflow,
                   std::atomic<std::size_t>* waiting = nullptr);

    // Leaves run one after another by one call at most.
    static constexpr std::size_t kMaxRunsInARow = 32;

    // Execute, complete callbacks, report; then the same for the leaf the workflow hands back,
    // if any. Any exception kills the workflow with Error.
    void operator()() const;

private:
    std::shared_ptr<SimpleWork> work_;
    std::shared_ptr<Workflow> workflow_;
    std::atomic<std::size_t>* waiting_;
};

}  // namespace qrn
