#pragma once

#include <memory>

namespace qrn {

template <class Manifest>
class ManifestStore;
class Transfer;
class TransferBehavior;
class TransferManifest;
class TransferParams;
class TransferWorkflowFactory;

// Makes the transfers of a manager. CreateTransfer is thread-safe.
class TransferFactory {
public:
    TransferFactory() = default;
    virtual ~TransferFactory() = default;
    TransferFactory(const TransferFactory&) = delete;
    TransferFactory& operator=(const TransferFactory&) = delete;

    virtual std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                                     const TransferBehavior& behavior) = 0;
};

// Transfers that are not persisted. The workflow factory must outlive every transfer.
class StandardTransferFactory : public TransferFactory {
public:
    explicit StandardTransferFactory(TransferWorkflowFactory& workflowFactory)
        : workflowFactory(workflowFactory) {}

    std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                             const TransferBehavior& behavior) override;

private:
    TransferWorkflowFactory& workflowFactory;
};

// Transfers that write themselves into `store` when they start. Store and workflow factory
// must outlive every transfer.
class StoredTransferFactory : public TransferFactory {
public:
    StoredTransferFactory(ManifestStore<TransferManifest>& store,
                          TransferWorkflowFactory& workflowFactory)
        : store(store), workflowFactory(workflowFactory) {}

    std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                             const TransferBehavior& behavior) override;

private:
    ManifestStore<TransferManifest>& store;
    TransferWorkflowFactory& workflowFactory;
};

}  // namespace qrn
