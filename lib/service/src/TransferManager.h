#pragma once

#include <cstdint>

#include <memory>
#include <string>
#include <unordered_map>

#include <boost/thread/recursive_mutex.hpp>

namespace qrn {

template <class Manifest>
class TempFileManifestStore;
class Transfer;
class TransferBehavior;
class TransferManifest;
class TransferParams;

// Keeps the transfers of a service by id. Every operation is thread-safe.
class TransferManager {
public:
    TransferManager() = default;
    virtual ~TransferManager() = default;
    TransferManager(const TransferManager&) = delete;
    TransferManager& operator=(const TransferManager&) = delete;

    // A new transfer with a fresh id; empty once the manager is closed.
    virtual std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                                     const TransferBehavior& behavior) = 0;
    // The transfer of `transferId`; empty when there is none.
    virtual std::shared_ptr<Transfer> GetTransfer(const std::string& transferId,
                                                  const TransferBehavior& behavior) = 0;
    // Closes the manager and suspends every transfer it holds, completed ones too: a stored
    // transfer keeps its record for a later run. Only the first call does so.
    virtual void SuspendAllTransfers() = 0;
};

// Transfers held in memory only.
class OfflineTransferManager : public TransferManager {
public:
    OfflineTransferManager();

    std::shared_ptr<Transfer> CreateTransfer(const TransferParams& params,
                                             const TransferBehavior& behavior) override;
    std::shared_ptr<Transfer> GetTransfer(const std::string& transferId,
                                          const TransferBehavior& behavior) override;
    void SuspendAllTransfers() override;

    // 32 lower-case hexadecimal digits of a random UUID. Thread-safe.
    static std::string GetNewTransferId();

protected:
    // Called by SuspendAllTransfers, outside the lock, for each transfer it found completed.
    virtual void OnCompletedSuspended(const std::string& transferId) {}

    boost::recursive_mutex mutex;  // guards `transfers` and `closed`
    std::unordered_map<std::string, std::shared_ptr<Transfer>> transfers;
    bool closed = false;
};

// Also brings back, suspended, the transfers a previous run stored.
class TempFileTransferManager : public OfflineTransferManager {
public:
    // The store must outlive the manager.
    explicit TempFileTransferManager(TempFileManifestStore<TransferManifest>& store);

    std::shared_ptr<Transfer> GetTransfer(const std::string& transferId,
                                          const TransferBehavior& behavior) override;

    // Removes the records of completed transfers that are older than `days` days at `now`
    // (seconds since 1970), then the oldest beyond `max`; the others stay. Thread-safe.
    void PruneCompleted(std::uint64_t days, std::uint64_t max, std::int64_t now);

private:
    // Marks the record completed, with the time, so that a later start can prune it.
    void OnCompletedSuspended(const std::string& transferId) override;

    TempFileManifestStore<TransferManifest>& store;
};

}  // namespace qrn
