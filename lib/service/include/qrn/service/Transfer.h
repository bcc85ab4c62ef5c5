#pragma once

#include <memory>
#include <string>

#include "qrn/events/TransferStatus.h"

namespace qrn {

class TransferWorkInterface;

// One package on its way to one destination folder. Every operation is thread-safe: one lock
// per transfer serialises them. Operations that do not apply in the current state change
// nothing and return the current status.
class Transfer {
public:
    Transfer() = default;
    virtual ~Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the initialization works.
    virtual TransferStatus Initialize() = 0;
    // Starts transferring into destPath ("?": the folder already stored).
    virtual TransferStatus Start(const std::string& destPath) = 0;
    // Whether the initialized package fits at destPath.
    virtual bool CanTransferTo(const std::string& destPath) const = 0;
    // Copies the package's files found below sourcePath that are missing below destPath.
    virtual bool CopyFromSource(const std::string& sourcePath,
                                const std::string& destPath) const = 0;
    // Whether path holds nothing but the package's files (and non-empty folders).
    virtual bool IsSuperset(const std::string& path, bool skipHidden) const = 0;
    // Whether path holds every file of the package (with checkSize, at its size).
    virtual bool IsSubset(const std::string& path, bool checkSize) const = 0;
    virtual TransferStatus GetStatus() const = 0;
    // With deleteFiles the files written so far are deleted as well.
    virtual TransferStatus Cancel(bool deleteFiles) = 0;
    virtual TransferStatus Pause() = 0;
    virtual TransferStatus Resume() = 0;
    // Retries after a retryable error.
    virtual TransferStatus Retry() = 0;
    // Gives up the work and keeps the transfer for a later Restore.
    virtual TransferStatus Suspend() = 0;
    // Starts a suspended transfer again from its initialization.
    virtual TransferStatus Restore() = 0;
    // The interface the current works report through.
    virtual std::shared_ptr<TransferWorkInterface> WorkInterface() = 0;
    // The package's nodes with their current statistics, as a JSON array.
    virtual std::string GetNodeStatistics() const = 0;
};

}  // namespace qrn
