#pragma once

#include <exception>
#include <memory>
#include <utility>

#include <boost/property_tree/ptree_fwd.hpp>

#include "qrn/work/WorkStatus.h"

namespace qrn {

class SimpleWorkRetryCallback;
class TransferWorkInterface;
class WorkCompleteCallback;

// How much of its transfer a work's description carries.
enum class TransferDescription {
    // Only "transferId", read without the transfer's lock (the identifier never changes).
    IdOnly,
    // The whole parameters, copied under the transfer's lock.
    Full,
};

// Which logger of the work log manager a work reports to: notable works are logged with the
// Notable flag added.
enum class LogLevel { Routine, Notable };

namespace detail {
struct WorkAccess;
}  // namespace detail

// Ties a work to its transfer. Placed first among the bases of every transfer work, before the
// work kind, so that the work kind's constructor may already use the logger of the transfer.
// Immutable after construction, so thread-safe.
class TransferWork {
public:
    explicit TransferWork(std::shared_ptr<TransferWorkInterface> transfer);
    virtual ~TransferWork();
    TransferWork(const TransferWork&) = delete;
    TransferWork& operator=(const TransferWork&) = delete;

    void DescribeTransfer(boost::property_tree::ptree& tree, TransferDescription what) const;
    // "name", then DescribeTransfer.
    void DescribeNamed(boost::property_tree::ptree& tree, const char* name,
                       TransferDescription what) const;

    const std::shared_ptr<TransferWorkInterface>& Transfer() const { return transfer_; }

    // The status of a file failure: RetryableError when the classification says a retry may
    // help, else Error, with the classified record as data.
    static WorkStatus FileExceptionStatus(std::exception_ptr exception);
    // Runs a step that may throw file exceptions; what it throws becomes the status of the step
    // through `onError` (by default FileExceptionStatus), so that no exception leaves a work.
    template <class Step, class OnError = WorkStatus (*)(std::exception_ptr)>
    static WorkStatus RunFileStep(Step&& step, OnError&& onError = &FileExceptionStatus) {
        try {
            return std::forward<Step>(step)();
        } catch (...) {
            return std::forward<OnError>(onError)(std::current_exception());
        }
    }

    // The work log manager's loggers of `transfer`.
    static WorkCompleteCallback& CompletionLogger(const TransferWorkInterface& transfer,
                                                  LogLevel level);
    static SimpleWorkRetryCallback& RetryLogger(const TransferWorkInterface& transfer,
                                                LogLevel level);

protected:
    // The loggers of this work's transfer; usable from the constructors of the later bases.
    WorkCompleteCallback& CompletionLogger(LogLevel level) const;
    SimpleWorkRetryCallback& RetryLogger(LogLevel level) const;

    const std::shared_ptr<TransferWorkInterface> transfer_;
};

}  // namespace qrn
