#pragma once

#include <memory>

#include "qrn/common/TransferConfig.h"
#include "qrn/events/TransferContract.h"

namespace qrn {

class TransferServiceImpl;

// The facade of the transfer library: builds every component from the configuration and
// forwards the contract to them. Ready when the constructor returns. Thread-safe.
class TransferService : public TransferContract {
public:
    // std::invalid_argument when config.urlScheme is neither "http" nor "https".
    explicit TransferService(const TransferConfig& config);
    ~TransferService() override;
    TransferService(const TransferService&) = delete;
    TransferService& operator=(const TransferService&) = delete;

    TransferStatus InitializeTransfer(const std::string& partnerId, const std::string& packageId,
                                      const std::string& versionId) override;
    // Calls the full overload with the version "?".
    TransferStatus InitializeTransfer(const std::string& partnerId,
                                      const std::string& packageId) override {
        return InitializeTransfer(partnerId, packageId, TransferStatus::Uninitialized);
    }
    bool CanTransferTo(const std::string& transferId, const std::string& destPath) const override;
    bool CopyFromSource(const std::string& transferId, const std::string& sourcePath,
                        const std::string& destPath) const override;
    TransferStatus StartTransfer(const std::string& transferId,
                                 const std::string& destPath) override;
    // Calls the full overload with the destination "?".
    TransferStatus StartTransfer(const std::string& transferId) override {
        return StartTransfer(transferId, TransferStatus::Uninitialized);
    }
    TransferStatus GetTransferStatus(const std::string& transferId) const override;
    TransferStatus PauseTransfer(const std::string& transferId) override;
    TransferStatus ResumeTransfer(const std::string& transferId) override;
    TransferStatus RetryTransfer(const std::string& transferId) override;
    TransferStatus SuspendTransfer(const std::string& transferId) override;
    TransferStatus RestoreTransfer(const std::string& transferId) override;
    TransferStatus CancelTransfer(const std::string& transferId, bool deleteFiles) override;

    // Beyond the contract. A transfer that checks a package already on disk against its
    // checksums instead of downloading it: it initializes like any transfer, and StartTransfer
    // with the folder runs the check; it ends Completed or with the first mismatch's error.
    // Kept in memory only, never stored.
    TransferStatus InitializeVerifyTransfer(const std::string& partnerId,
                                            const std::string& packageId,
                                            const std::string& versionId);
    // The transfer's nodes with their statistics in this process, as a JSON array; "[]" for an
    // unknown transfer or one without a node list yet.
    std::string GetNodeStatistics(const std::string& transferId) const;
    // Ends the service's work as its destructor does, ahead of it: every transfer is suspended
    // (its record stays for a later run), its works end, the queued control tasks run, the
    // held log lines are written and the analytics posts under way are answered. What is left
    // for the destructor is memory, idle connections and idle threads, so a process may end
    // right after it. Not thread-safe with other calls; only the destructor may follow.
    void Shutdown();

private:
    std::unique_ptr<TransferServiceImpl> impl_;
};

}  // namespace qrn
