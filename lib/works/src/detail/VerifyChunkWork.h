#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/events/TransferStatusData.h"
#include "qrn/work/WorkCompleteCallback.h"

#include "detail/ChunkTransferWorks.h"

namespace qrn {

class TransferSharedMapData;

// Checks a chunk's bytes against the CRC-32 and, where the file manifest gives one, the SHA-256
// of its file manifest, and settles its progress.
class VerifyChunkWork : public ChunkStepWork {
public:
    static std::shared_ptr<VerifyChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> chunkData);

    // Success when the chunk matches (its progress then counts exactly its length, and its
    // length is verified); otherwise Failure, after giving back the progress counted for the
    // chunk: with DigestStatusData when a node sent bytes that match the CRC-32 but not the
    // digest (the node's statistics count the forgery), else with ChecksumStatusData.
    WorkStatus ExecuteTask() override;

    // Makes the chunk count exactly its length as progress, and its length as verified bytes.
    void CompleteProgress();

protected:
    friend struct detail::WorkAccess;
    VerifyChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                    std::shared_ptr<TransferSharedMapData> chunkData);

private:
    // Hands the completions that blame a node for forged bytes to the notable logger, so that
    // the log names every forger, whatever routine completions it leaves out.
    class ForgeryLogger : public WorkCompleteCallback {
    public:
        explicit ForgeryLogger(WorkCompleteCallback& notable) : notable_(notable) {}
        void OnWorkComplete(std::shared_ptr<const Work> work, const WorkStatus& status) override;

    private:
        WorkCompleteCallback& notable_;
    };

    ForgeryLogger forgeryLogger_;
};

// A chunk that does not match its checksum. Immutable, thread-safe.
class ChecksumStatusData : public TransferStatusData {
public:
    static std::shared_ptr<ChecksumStatusData> Create(
        const std::string& transferId, std::shared_ptr<const TransferSharedMapData> chunkData,
        std::uint32_t actualChecksum);
    ChecksumStatusData(std::string transferId,
                       std::shared_ptr<const TransferSharedMapData> chunkData,
                       std::uint32_t actualChecksum);

    // "actualChecksum" (hexadecimal).
    void Describe(boost::property_tree::ptree& tree) const override;
    // "error|6|<transferId>|<fileSize>|<lowerBound>|<expected>|<actual>".
    std::string ErrorSummary() const override;
    // Always SizeMismatch: the data does not match what the manifest says.
    TransferError ToTransferError() const override { return TransferError::SizeMismatch; }

    std::uint32_t ActualChecksum() const { return actualChecksum_; }

private:
    const std::string transferId_;
    const std::shared_ptr<const TransferSharedMapData> chunkData_;
    const std::uint32_t actualChecksum_;
};

// A chunk whose bytes from a node match its CRC-32 but not its digest: forged. Immutable,
// thread-safe.
class DigestStatusData : public TransferStatusData {
public:
    static std::shared_ptr<DigestStatusData> Create(
        const std::string& transferId, std::shared_ptr<const TransferSharedMapData> chunkData,
        std::string node);
    DigestStatusData(std::string transferId, std::shared_ptr<const TransferSharedMapData> chunkData,
                     std::string node);

    // "node" and "cause".
    void Describe(boost::property_tree::ptree& tree) const override;
    // "error|18|<transferId>|<fileSize>|<lowerBound>|<node>".
    std::string ErrorSummary() const override;
    TransferError ToTransferError() const override { return TransferError::DigestMismatch; }
    // "<path>: chunk <n> from <node> does not match its digest", chunks counted from 1.
    std::string Cause() const override;

private:
    const std::string transferId_;
    const std::shared_ptr<const TransferSharedMapData> chunkData_;
    const std::string node_;
};

}  // namespace qrn
