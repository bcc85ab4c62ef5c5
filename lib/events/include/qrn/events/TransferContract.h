#pragma once

#include <string>

#include "qrn/events/TransferStatus.h"

namespace qrn {

// What a client does with transfers. Operations never throw: failures come back in the status,
// and an unknown transfer gives state Unknown. Implementations are thread-safe.
class TransferContract {
public:
    virtual ~TransferContract() = default;

    // Creates a transfer and starts its initialization.
    virtual TransferStatus InitializeTransfer(const std::string& partnerId,
                                              const std::string& packageId,
                                              const std::string& versionId) = 0;
    // The same for the current version ("?").
    virtual TransferStatus InitializeTransfer(const std::string& partnerId,
                                              const std::string& packageId) = 0;
    // Whether the initialized transfer fits at destPath.
    virtual bool CanTransferTo(const std::string& transferId,
                               const std::string& destPath) const = 0;
    // Copies the package's files found below sourcePath to destPath.
    virtual bool CopyFromSource(const std::string& transferId, const std::string& sourcePath,
                                const std::string& destPath) const = 0;
    virtual TransferStatus StartTransfer(const std::string& transferId,
                                         const std::string& destPath) = 0;
    // The same with destPath "?".
    virtual TransferStatus StartTransfer(const std::string& transferId) = 0;
    virtual TransferStatus GetTransferStatus(const std::string& transferId) const = 0;
    virtual TransferStatus PauseTransfer(const std::string& transferId) = 0;
    virtual TransferStatus ResumeTransfer(const std::string& transferId) = 0;
    // Retries after a retryable error.
    virtual TransferStatus RetryTransfer(const std::string& transferId) = 0;
    // Stops the work and keeps the transfer for a later restore.
    virtual TransferStatus SuspendTransfer(const std::string& transferId) = 0;
    // Resumes a suspended transfer from the start of its initialization.
    virtual TransferStatus RestoreTransfer(const std::string& transferId) = 0;
    // With deleteFiles also deletes the files written so far.
    virtual TransferStatus CancelTransfer(const std::string& transferId, bool deleteFiles) = 0;
};

}  // namespace qrn
