#pragma once

#include <cstddef>

#include "qrn/work/LimitedRetryable.h"
#include "qrn/work/SimpleWork.h"

namespace qrn {

// A simple work that retries a retryable error at once, up to a maximum per reset.
class LimitedRetrySimpleWork : public SimpleWork {
public:
    explicit LimitedRetrySimpleWork(std::size_t maxRetries) : retryable_(maxRetries) {}

    // Counts a retry; only called on the thread running Execute.
    bool Retry() const override;
    // Clears the interrupted flag, then the retry count.
    void Reset() override;

protected:
    const LimitedRetryable& Retryable() const { return retryable_; }

private:
    mutable LimitedRetryable retryable_;
};

}  // namespace qrn
