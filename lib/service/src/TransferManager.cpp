#include "TransferManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/thread/lock_types.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/manifest/ManifestStore.h"
#include "qrn/manifest/TransferManifest.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/service/Transfer.h"

#include "TransferFactories.h"

namespace qrn {

using ManagerLock = boost::unique_lock<boost::recursive_mutex>;

OfflineTransferManager::OfflineTransferManager() : transfers(16) {
    transfers.max_load_factor(1.0f);
}

std::string OfflineTransferManager::GetNewTransferId() {
    // The generator draws from the system's random source.
    std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

std::shared_ptr<Transfer> OfflineTransferManager::CreateTransfer(const TransferParams& params,
                                                                 const TransferBehavior& behavior) {
    ManagerLock lock(mutex);
    while (!closed) {
        TransferParams copy = params;
        copy.transferId = GetNewTransferId();
        // The transfer keeps the trust it was made with, also when stored and restored later.
        copy.publicKeys = behavior.config.publicEdKeys;
        copy.signaturesRequired = !copy.publicKeys.empty();
        std::shared_ptr<Transfer> transfer =
            behavior.transferFactory.CreateTransfer(copy, behavior);
        if (transfers.emplace(copy.transferId, transfer).second) {
            return transfer;
        }
    }
    return nullptr;
}

std::shared_ptr<Transfer> OfflineTransferManager::GetTransfer(const std::string& transferId,
                                                              const TransferBehavior& behavior) {
    ManagerLock lock(mutex);
    if (closed) {
        return nullptr;
    }
    auto it = transfers.find(transferId);
    return it == transfers.end() ? nullptr : it->second;
}

void OfflineTransferManager::SuspendAllTransfers() {
    std::vector<std::shared_ptr<Transfer>> snapshot;
    {
        ManagerLock lock(mutex);
        // Once: a shutdown ahead of the destructor has suspended them already.
        if (closed) return;
        closed = true;
        // A copy, walked outside the lock: a restore from the store may still insert into the
        // map meanwhile, which must not invalidate the walk.
        snapshot.reserve(transfers.size());
        for (const auto& entry : transfers) {
            snapshot.push_back(entry.second);
        }
    }
    for (const auto& transfer : snapshot) {
        // A completed transfer leaves nothing for a later run: its stored record goes, as a
        // cancel of it does, instead of piling up with every run.
        const TransferStatus status = transfer->GetStatus();
        if (status.state == TransferState::Completed && status.error == TransferError::None) {
            transfer->Cancel(false);
        } else {
            transfer->Suspend();
        }
    }
}

TempFileTransferManager::TempFileTransferManager(TempFileManifestStore<TransferManifest>& store)
    : store(store) {}

std::shared_ptr<Transfer> TempFileTransferManager::GetTransfer(const std::string& transferId,
                                                               const TransferBehavior& behavior) {
    ManagerLock lock(mutex);
    if (auto found = OfflineTransferManager::GetTransfer(transferId, behavior)) {
        return found;
    }
    TransferManifest manifest;
    if (!store.Get(transferId, manifest) || manifest.params.transferId != transferId) {
        return nullptr;
    }
    TransferParams params = manifest.params;
    params.suspended = true;
    // A record without keys (unsigned, or from before keys were stored) takes this service's:
    // never fewer checks than either asks for. A record with keys keeps them; a restore refuses
    // to go on where they are not trusted (see StandardTransfer::Restore).
    if (params.publicKeys.empty()) {
        params.publicKeys = behavior.config.publicEdKeys;
        params.signaturesRequired = params.signaturesRequired || !params.publicKeys.empty();
    }
    std::shared_ptr<Transfer> transfer = behavior.transferFactory.CreateTransfer(params, behavior);
    // An entry already there is kept (the base hides it once closed); the caller still gets
    // the transfer brought back from the store.
    transfers.emplace(transferId, transfer);
    return transfer;
}

}  // namespace qrn
