#pragma once

#include <memory>

#include "qrn/events/TransferFactory.h"

namespace qrn {

template <class Manifest>
class ManifestStore;
class TransferManifest;
class TransferWorkflowFactory;

// Transfers that are not persisted. The workflow factory must outlive every transfer.
class StandardTransferFactory : public TransferFactory {
public:
    explicit StandardTransferFactory(TransferWorkflowFactory& workflowFactory)
        : workflowFactory_(workflowFactory) {}

    std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                             const TransferBehavior& behavior) override;

private:
    TransferWorkflowFactory& workflowFactory_;
};

// Transfers that write themselves into `store` when they start. Store and workflow factory
// must outlive every transfer.
class StoredTransferFactory : public TransferFactory {
public:
    StoredTransferFactory(ManifestStore<TransferManifest>& store,
                          TransferWorkflowFactory& workflowFactory)
        : store_(store), workflowFactory_(workflowFactory) {}

    std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                             const TransferBehavior& behavior) override;

private:
    ManifestStore<TransferManifest>& store_;
    TransferWorkflowFactory& workflowFactory_;
};

}  // namespace qrn
