#include "qrn/service/StoredTransfer.h"

#include "qrn/events/StandardTransferData.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"

namespace qrn {

StoredTransfer::StoredTransfer(const TransferParams& params, const TransferBehavior& behavior,
                               TransferWorkflowFactory& workflowFactory,
                               ManifestStore<TransferManifest>& store)
    : StandardTransfer(params, behavior, workflowFactory), store(store) {}

TransferStatus StoredTransfer::Start(const std::string& destPath) {
    Lock lock(mutex);
    std::shared_ptr<StandardTransferData> started = Data();
    TransferStatus status = StandardTransfer::Start(lock, destPath);
    if (!lock.owns_lock()) {
        // Started. Only the five stored fields are copied: they no longer change, while the
        // works may already be setting `preallocate` of the same record.
        const TransferParams& params = started->params;
        TransferParams stored;
        stored.transferId = params.transferId;
        stored.SetPartnerId(params.partnerId)
            .SetPackageId(params.packageId)
            .SetVersionId(params.versionId);
        stored.destPath = params.destPath;
        store.Put(stored.transferId, TransferManifest(stored));
    }
    return status;
}

TransferStatus StoredTransfer::Cancel(bool deleteFiles) {
    Lock lock(mutex);
    std::shared_ptr<StandardTransferData> current = Data();
    TransferStatus status = StandardTransfer::Cancel(lock, deleteFiles);
    if (status.state == TransferState::Suspended && status.error == TransferError::None) {
        return status;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    store.Delete(current->params.transferId);
    return status;
}

}  // namespace qrn
