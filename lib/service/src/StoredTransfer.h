#pragma once

#include "qrn/service/StandardTransfer.h"

namespace qrn {

template <class Manifest>
class ManifestStore;
class TransferManifest;

// A transfer that keeps a record of itself in a store from its start until it is canceled, so
// that a later run can restore it. Thread-safe as StandardTransfer.
class StoredTransfer : public StandardTransfer {
public:
    // The store must outlive the transfer.
    StoredTransfer(const TransferParams& params, const TransferBehavior& behavior,
                   TransferWorkflowFactory& workflowFactory,
                   ManifestStore<TransferManifest>& store);

    // Writes the record (parameters with the destination) once the transfer has started.
    TransferStatus Start(const std::string& destPath) override;
    // Deletes the record unless the transfer stays suspended.
    TransferStatus Cancel(bool deleteFiles) override;

private:
    ManifestStore<TransferManifest>& store;
    // Set under the lock by a cancel that deletes the record, so that a start still writing
    // it removes it again.
    bool cancelRequested = false;
};

}  // namespace qrn
