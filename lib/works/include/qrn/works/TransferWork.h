#pragma once

#include <exception>
#include <memory>

#include <boost/property_tree/ptree_fwd.hpp>

#include "qrn/work/WorkStatus.h"

namespace qrn {

class SimpleWorkRetryCallback;
class TransferWorkInterface;
class WorkCompleteCallback;

// Ties a work to its transfer. Placed first among the bases of every transfer work, before the
// work kind. Immutable after construction, so thread-safe.
class TransferWork {
public:
    explicit TransferWork(std::shared_ptr<TransferWorkInterface> transfer);
    virtual ~TransferWork();
    TransferWork(const TransferWork&) = delete;
    TransferWork& operator=(const TransferWork&) = delete;

    // With idOnly only "transferId" (no lock, the identifier never changes); otherwise the whole
    // parameters, copied under the transfer's lock.
    void DescribeTransfer(boost::property_tree::ptree& tree, bool idOnly) const;

    const std::shared_ptr<TransferWorkInterface>& Transfer() const { return transfer; }

    // The status of a file failure: RetryableError when the classification says a retry may
    // help, else Error, with the classified record as data.
    static WorkStatus FileExceptionStatus(std::exception_ptr exception);
    // The work log manager's loggers of `transfer`.
    static WorkCompleteCallback& CompletionLogger(const TransferWorkInterface& transfer,
                                                  bool notable);
    static SimpleWorkRetryCallback& RetryLogger(const TransferWorkInterface& transfer,
                                                bool notable);

protected:
    const std::shared_ptr<TransferWorkInterface> transfer;
};

}  // namespace qrn
