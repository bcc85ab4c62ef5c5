#pragma once

#include <memory>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferWorkInterface.h"

namespace qrn {

class Workflow;

// The mix-in that ties a work to its transfer; placed first among the bases of every transfer
// work. Immutable after construction.
class TransferWork {
public:
    explicit TransferWork(std::shared_ptr<TransferWorkInterface> transfer)
        : transfer(std::move(transfer)) {}
    virtual ~TransferWork() = default;
    TransferWork(const TransferWork&) = delete;
    TransferWork& operator=(const TransferWork&) = delete;

    // With idOnly only "transferId", read without the transfer's lock (it never changes);
    // otherwise every parameter from a copy taken under the lock. Thread-safe.
    void DescribeTransfer(boost::property_tree::ptree& tree, bool idOnly) const;

protected:
    const std::shared_ptr<TransferWorkInterface> transfer;
};

// Turns a transfer into a new workflow over a fresh work tree. Implementations hold nothing
// and are thread-safe.
class TransferWorkflowFactory {
public:
    virtual ~TransferWorkflowFactory() = default;
    virtual std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) = 0;
};

}  // namespace qrn
