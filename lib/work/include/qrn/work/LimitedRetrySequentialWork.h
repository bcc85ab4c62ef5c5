#pragma once

#include <cstddef>

#include "qrn/work/LimitedRetryable.h"
#include "qrn/work/SequentialWork.h"

namespace qrn {

// A sequence that starts again from its first child when a child returns Failure, up to a maximum
// number of times per reset; after that each Failure reaches the workflow as a retryable error.
class LimitedRetrySequentialWork : public SequentialWork {
public:
    LimitedRetrySequentialWork(WorkCompleteCallback& callback, std::size_t maxRetries,
                               std::size_t reserve);

    // Counts a retry; called under the composite's lock.
    bool Retry() const override;
    // Resets the retry count, then the sequence.
    void Reset() override;
    CompositeWorkState ProcessWork(std::shared_ptr<const Work> child,
                                   const WorkStatus& status) override;
    // Resets the sequence only, keeping the retry count, and queues the first child.
    void Restart() override;

private:
    mutable LimitedRetryable retryable_;
};

}  // namespace qrn
