#pragma once

#include <cstdint>

namespace qrn {

// The state of a workflow run.
enum class WorkflowState : std::uint8_t {
    NotStarted = 0,
    Running = 1,
    Interrupted = 2,
    RetryableError = 3,
    InterruptedWithRetryableError = 4,
    Finished = 5,
    Killed = 6,
};

}  // namespace qrn
