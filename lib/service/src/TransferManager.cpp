#include "TransferManager.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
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
        // A completed transfer is suspended too, and stays restorable by a later run; its
        // record is marked, so that a later start removes it once it is old.
        const TransferStatus status = transfer->GetStatus();
        const bool completed =
            status.state == TransferState::Completed && status.error == TransferError::None;
        const TransferStatus after = transfer->Suspend();
        if (completed && after.state == TransferState::Suspended) {
            OnCompletedSuspended(status.transferId);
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

void TempFileTransferManager::OnCompletedSuspended(const std::string& transferId) {
    TransferManifest manifest;
    if (!store.Get(transferId, manifest) || manifest.params.transferId != transferId) return;
    manifest.completedAt = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    // Records are never overwritten: the marked one replaces the old.
    if (store.Delete(transferId)) store.Put(transferId, manifest);
}

void TempFileTransferManager::PruneCompleted(std::uint64_t days, std::uint64_t max,
                                             std::int64_t now) {
    std::vector<std::pair<std::int64_t, std::string>> completed;
    for (const std::string& id : store.Ids()) {
        TransferManifest manifest;
        if (store.Get(id, manifest) && manifest.completedAt) {
            completed.emplace_back(*manifest.completedAt, id);
        }
    }
    // Newest first; an age past the limit, or a place past the count, removes the record.
    std::sort(completed.begin(), completed.end(), std::greater<>());
    const std::int64_t maxAge =
        days > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 86400)
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(days) * 86400;
    for (std::size_t i = 0; i < completed.size(); ++i) {
        const auto& [at, id] = completed[i];
        const bool old = at < now && now - at > maxAge;
        if (old || i >= max) store.Delete(id);
    }
}

}  // namespace qrn
