#pragma once

#include <memory>

#include "qrn/work/SequentialWork.h"
#include "qrn/works/TransferWork.h"

namespace qrn {

class DeferredWork;
class Workflow;

// The root of a download: initialization, the file layer it builds, and (when configured) the
// execute permissions.
class TransferPackageWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<TransferPackageWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);
    // "name", then the transfer's parameters.
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    explicit TransferPackageWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    void ConstructChildren();
};

// Initialization of a verify transfer: the same fetches and geofence, then the verify file layer
// into the deferred work.
class InitializeVerifyWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<InitializeVerifyWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<DeferredWork> deferredWork);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    explicit InitializeVerifyWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    void ConstructChildren(std::shared_ptr<DeferredWork> deferredWork);
};

// The root of a verification of a package already on disk.
class VerifyTransferWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<VerifyTransferWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    explicit VerifyTransferWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    void ConstructChildren();
};

// Turns a transfer into a running workflow. Implementations hold nothing and are thread-safe.
class TransferWorkflowFactory {
public:
    virtual ~TransferWorkflowFactory() = default;
    virtual std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) = 0;
};

// Workflows over TransferPackageWork on the transfer pool.
class TransferPackageWorkflowFactory : public TransferWorkflowFactory {
public:
    std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) override;
};

// Workflows over VerifyTransferWork on the transfer pool.
class VerifyTransferWorkflowFactory : public TransferWorkflowFactory {
public:
    std::shared_ptr<Workflow> CreateWorkflow(
        std::shared_ptr<TransferWorkInterface> transfer) override;
};

}  // namespace qrn
