#pragma once

#include <memory>

namespace qrn {

class SimpleWork;
class Workflow;

// Runs one dispatched leaf on a pool thread and reports it to its workflow. Keeps both alive
// until it has run. Copyable.
class WorkflowRunner {
public:
    WorkflowRunner(std::shared_ptr<SimpleWork> work, std::shared_ptr<Workflow> workflow);

    // Execute, complete callbacks, report; any exception kills the workflow with Error.
    void operator()() const;

private:
    std::shared_ptr<SimpleWork> work_;
    std::shared_ptr<Workflow> workflow_;
};

}  // namespace qrn
