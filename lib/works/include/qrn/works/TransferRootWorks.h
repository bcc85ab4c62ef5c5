#pragma once

#include <memory>

namespace qrn {

class TransferWorkInterface;
class Workflow;

// Turns a transfer into a running workflow. Implementations hold nothing and are thread-safe.
class TransferWorkflowFactory {
public:
    virtual ~TransferWorkflowFactory() = default;
    virtual std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) = 0;
};

// Workflows over a package download (TransferPackageWork) on the transfer pool.
class TransferPackageWorkflowFactory : public TransferWorkflowFactory {
public:
    std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) override;
};

// Workflows over a verification of a package on disk (VerifyTransferWork) on the transfer pool.
class VerifyTransferWorkflowFactory : public TransferWorkflowFactory {
public:
    std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) override;
};

}  // namespace qrn
