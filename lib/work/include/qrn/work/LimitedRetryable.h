#pragma once

#include <cstddef>
#include <cstdint>

namespace qrn {

// Counts retries against a maximum. Not synchronised: used by one thread at a time.
class LimitedRetryable {
public:
    explicit LimitedRetryable(std::size_t maxRetries) : maxRetries_(maxRetries) {}

    // Counts one more retry and returns true while the maximum is not reached.
    bool Retry() {
        if (retries_ >= maxRetries_) return false;
        ++retries_;
        return true;
    }
    bool RetriesRemain() const { return retries_ < maxRetries_; }
    void Reset() { retries_ = 0; }

    std::uint64_t MaxRetries() const { return maxRetries_; }
    std::uint64_t Retries() const { return retries_; }

private:
    std::uint64_t maxRetries_;
    std::uint64_t retries_ = 0;
};

}  // namespace qrn
