#pragma once

#include <memory>

namespace qrn {

class Work;
class WorkStatus;
class Workflow;

// Told of the first retryable error of a run (until the owner calls Retry), without the
// workflow's lock held, on the thread that finished the work.
class WorkflowRetryableErrorCallback {
public:
    virtual ~WorkflowRetryableErrorCallback() = default;
    virtual void OnWorkflowRetryableError(std::shared_ptr<const Workflow> workflow,
                                          std::shared_ptr<const Work> work,
                                          const WorkStatus& status) = 0;
};

}  // namespace qrn
