#pragma once

#include "qrn/work/WorkStatus.h"

namespace qrn {

// The outcome of a composite. The status is only meaningful once completed is true.
struct CompositeWorkState {
    // Not completed, status Error without data.
    CompositeWorkState() : status(WorkResult::Error) {}
    // Completed unless the result is Interrupted or RetryableError.
    explicit CompositeWorkState(const WorkStatus& status)
        : completed(status.result != WorkResult::Interrupted &&
                    status.result != WorkResult::RetryableError),
          status(status) {}

    bool completed = false;
    WorkStatus status;
};

}  // namespace qrn
