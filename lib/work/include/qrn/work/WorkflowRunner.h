#pragma once

#include <cstddef>
#include <memory>

namespace qrn {

class SimpleWork;
class Workflow;

// Runs one dispatched leaf on a pool thread and reports it to its workflow. Keeps both alive
// until it has run. Copyable.
class WorkflowRunner {
public:
    WorkflowRunner(std::shared_ptr<SimpleWork> work, std::shared_ptr<Workflow> workflow);

    // Leaves run one after another by one call at most.
    static constexpr std::size_t kMaxRunsInARow = 32;

    // Execute, complete callbacks, report; then the same for the leaf the workflow hands back,
    // if any. Any exception kills the workflow with Error.
    void operator()() const;

private:
    std::shared_ptr<SimpleWork> work_;
    std::shared_ptr<Workflow> workflow_;
};

}  // namespace qrn
