/*
 * Gives clients the transfer contract through one object that hides its components behind a
 * private implementation pointer. The two short overloads here only fill in a placeholder argument
 * and pass on to the full ones, so each operation has a single real entry point.
 */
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
    explicit TransferService(const TransferConfig& config);
    // Defined out of line because unique_ptr needs the complete TransferServiceImpl to delete it,
    // and here it is only declared. A defaulted body in this header would not compile for its
    // includers.
    ~TransferService() override;
    // With copying deleted no move is generated either, so impl stays with one service for its
    // whole life.
    TransferService(const TransferService&) = delete;
    TransferService& operator=(const TransferService&) = delete;

    TransferStatus InitializeTransfer(const std::string& partnerId, const std::string& packageId,
                                      const std::string& versionId) override;
    // Calls the full overload with the version "?".
    TransferStatus InitializeTransfer(const std::string& partnerId,
                                      const std::string& packageId) override {
        // The call is virtual, so a subclass that overrides the three-argument form also receives
        // these calls.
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

private:
    // The pointer does not pass on const, so the const operations above may still change the
    // implementation's state.
    std::unique_ptr<TransferServiceImpl> impl;
};

}  // namespace qrn
