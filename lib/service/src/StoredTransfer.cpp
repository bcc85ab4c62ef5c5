#include "StoredTransfer.h"

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/LogManager.h"
#include "qrn/events/StandardTransferData.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"

namespace qrn {
namespace {

// A log line for a record that could not be written: the transfer runs on, but a later run
// cannot restore it.
void LogStoreFailure(const StandardTransferData& data, const TransferParams& stored) {
    try {
        boost::property_tree::ptree tree;
        tree.put("event", "StoreFailed");
        stored.Describe(tree.add_child("params", boost::property_tree::ptree()));
        data.behavior.logManager.CopyAndTrackEvent(EventType::Transfer, tree);
    } catch (...) {
        // Logging never fails the transfer.
    }
}

}  // namespace

StoredTransfer::StoredTransfer(const TransferParams& params, const TransferBehavior& behavior,
                               TransferWorkflowFactory& workflowFactory,
                               ManifestStore<TransferManifest>& store)
    : StandardTransfer(params, behavior, workflowFactory), store(store) {}

TransferStatus StoredTransfer::Start(const std::string& destPath) {
    Lock lock(mutex);
    std::shared_ptr<StandardTransferData> started = Data();
    TransferStatus status = StandardTransfer::Start(lock, destPath);
    if (lock.owns_lock()) {
        return status;
    }
    // Started. Only the stored fields are copied: they no longer change, while the works may
    // already be setting `preallocate` of the same record.
    const TransferParams& params = started->params;
    TransferParams stored;
    stored.transferId = params.transferId;
    stored.SetPartnerId(params.partnerId)
        .SetPackageId(params.packageId)
        .SetVersionId(params.versionId);
    stored.destPath = params.destPath;
    stored.publicKeys = params.publicKeys;
    stored.signaturesRequired = params.signaturesRequired;
    stored.existingFiles = params.existingFiles;
    if (!store.Put(stored.transferId, TransferManifest(stored))) {
        // A restored transfer finds its record there already; anything else is a failure.
        TransferManifest existing;
        if (!store.Get(stored.transferId, existing) ||
            existing.params.transferId != stored.transferId) {
            LogStoreFailure(*started, stored);
        }
    }
    // A cancel between the start and the write above found no record to delete.
    lock.lock();
    const bool canceled = cancelRequested;
    lock.unlock();
    if (canceled) {
        store.Delete(stored.transferId);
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
    if (!lock.owns_lock()) {
        lock.lock();
    }
    cancelRequested = true;
    lock.unlock();
    store.Delete(current->params.transferId);
    return status;
}

}  // namespace qrn
