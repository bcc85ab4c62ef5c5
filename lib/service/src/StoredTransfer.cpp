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
        // Started: the destination is part of the parameters now, and written once only (the
        // work does not change them any more), so reading them outside the lock is safe.
        store.Put(started->params.transferId, TransferManifest(started->params));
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
