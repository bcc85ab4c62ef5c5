#pragma once

#include <cstdint>

namespace qrn {

// Outcome of a work.
enum class WorkResult : std::uint8_t {
    Success = 0,
    Failure = 1,
    Interrupted = 2,
    RetryableError = 3,
    Error = 4,
};

}  // namespace qrn
