/*
 * Compares the checksums of one mapped chunk with those its record expects and turns the outcome
 * into a status. A match settles the progress counters and succeeds. A mismatch resets the record
 * and fails, with digest data when the CRC is right and the sending node is known, otherwise with
 * checksum data. The completion callbacks then receive that status, and its data type decides
 * whether the forgery logger passes it on. The chunk's map has to be in the record before the task
 * runs.
 */
#include "detail/VerifyChunkWork.h"

#include <optional>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/NodeManifest.h"
#include "qrn/manifest/NodeStatistics.h"
#include "qrn/manifest/TransferParams.h"

#include "detail/MakeWork.h"
#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"

namespace qrn {

// VerifyChunkWork

std::shared_ptr<VerifyChunkWork> VerifyChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> chunkData) {
    return detail::MakeWork<VerifyChunkWork>(std::move(transfer), std::move(chunkData));
}

VerifyChunkWork::VerifyChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                 std::shared_ptr<TransferSharedMapData> chunkData)
    : ChunkStepWork(std::move(transfer), std::move(chunkData), "VerifyChunkWork"),
      forgeryLogger_(CompletionLogger(LogLevel::Notable)) {
    // Unlike the other steps of a chunk, its checks are logged.
    AddCompleteCallback(CompletionLogger(LogLevel::Routine));
    // A digest mismatch is therefore reported at both levels, while a plain checksum mismatch goes
    // to the routine logger only.
    AddCompleteCallback(forgeryLogger_);
}

void VerifyChunkWork::ForgeryLogger::OnWorkComplete(std::shared_ptr<const Work> work,
                                                    const WorkStatus& status) {
    // The cast gives null for a status without data as well as for other data types, so successes
    // and checksum mismatches stop here.
    if (std::dynamic_pointer_cast<const DigestStatusData>(status.data)) {
        notable_.OnWorkComplete(std::move(work), status);
    }
}

WorkStatus VerifyChunkWork::ExecuteTask() {
    TransferSharedMapData& chunk = *mapData_;
    // A missing map means the steps ran out of order. It gives Error, unlike a mismatch, which
    // gives Failure and has the chunk downloaded again in a download.
    if (!chunk.map) {
        return WorkStatus(WorkResult::Error, TransferErrorData::Create(
                                                 TransferError::Internal,
                                                 "VerifyChunkWork::ExecuteTask has no shared map"));
    }
    return RunFileStep([&] {
        // Sums the record already has are used as they are; ReadSums runs only when there are
        // none.
        const std::optional<TransferSharedMapData::Sums> known = chunk.KnownSums();
        const TransferSharedMapData::Sums sums = known ? *known : chunk.ReadSums();
        if (chunk.Matches(sums)) {
            const std::optional<bool> mayBeProgram = chunk.WrittenFileMayBeProgram();
            // The optional has three states, and an empty one equals neither false nor true, so an
            // undecided file triggers neither call. The second branch also needs a chunk that
            // covers the whole file. upperBound is inclusive: in a file of 1000 bytes, chunk 0 to
            // 999 gives 999 + 1 >= 1000 and qualifies, while chunk 0 to 499 gives 500 and does
            // not.
            if (mayBeProgram == false) {
                transfer_->OnNoProgram(chunk.fileData->path);
            } else if (mayBeProgram == true && chunk.lowerBound == 0 &&
                       chunk.upperBound + 1 >= chunk.fileData->fileSize) {
                // The check for programs at the end looks at this file, now complete: it is
                // looked at while the rest of the package downloads.
                transfer_->Behavior().filesystem.PrepareExecutableCheck(
                    transfer_->ParamsUnsafe().destPath, chunk.fileData->path);
            }
            CompleteProgress();
            return WorkStatus(WorkResult::Success);
        }
        // Taken out before Reset, so that whatever Reset does to the record, the node stays alive
        // and reachable for the calls below.
        const std::shared_ptr<NodeManifest> source = chunk.sourceNode;
        // The sums are a local copy and survive this. expectedChecksum is read from the record
        // afterwards, so Reset must leave it unchanged.
        chunk.Reset();
        // The CRC agrees although Matches said no, so another of the sums differs. Without a known
        // node the same case falls through to the checksum status, whose actual and expected
        // values are then equal.
        if (sums.crc == chunk.expectedChecksum && source) {
            // Bytes made to pass the transport check: the node forged them. It is asked for no
            // more chunks once it has done so more than once.
            source->Stats()->AddForgery();
            return WorkStatus(WorkResult::Failure,
                              DigestStatusData::Create(transfer_->ParamsUnsafe().transferId,
                                                       mapData_, source->Host()));
        }
        return WorkStatus(
            WorkResult::Failure,
            ChecksumStatusData::Create(transfer_->ParamsUnsafe().transferId, mapData_, sums.crc));
    });
}

void VerifyChunkWork::CompleteProgress() {
    TransferSharedMapData& chunk = *mapData_;
    const std::uint64_t length = chunk.Length();
    const std::uint64_t counted = chunk.fileProgressBytes;
    // Corrects the counted progress to exactly the chunk's length. With a length of 1000, a count
    // of 600 adds 400 and a count of 1200 removes 200. The values are unsigned, so each branch
    // subtracts the smaller from the larger; a single signed-looking difference would wrap.
    if (counted < length) {
        chunk.progressUpdater->AddProgress(length - counted);
    } else if (counted > length) {
        chunk.progressUpdater->RemoveProgress(counted - length);
    }
    // Keeps the record in step with the updater: a later correction starts from this count and
    // finds nothing to add or remove.
    chunk.fileProgressBytes = length;
    chunk.progressUpdater->AddVerified(length);
}

// ChecksumStatusData

std::shared_ptr<ChecksumStatusData> ChecksumStatusData::Create(
    const std::string& transferId, std::shared_ptr<const TransferSharedMapData> chunkData,
    std::uint32_t actualChecksum) {
    return std::make_shared<ChecksumStatusData>(transferId, std::move(chunkData), actualChecksum);
}

ChecksumStatusData::ChecksumStatusData(std::string transferId,
                                       std::shared_ptr<const TransferSharedMapData> chunkData,
                                       std::uint32_t actualChecksum)
    : transferId_(std::move(transferId)),
      chunkData_(std::move(chunkData)),
      actualChecksum_(actualChecksum) {
    // ErrorSummary follows this pointer without a check, so a null record is refused at
    // construction.
    if (!chunkData_) throw std::invalid_argument("ChecksumStatusData needs a chunk record");
}

void ChecksumStatusData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("actualChecksum", FileManifest::ChecksumToHexString(actualChecksum_));
}

// Joins seven fields with bars: the word error, the error code, the transfer, the file size, the
// chunk's lower bound, then the expected and the actual checksum. Apart from the transfer and the
// actual checksum, the chunk values are read from the shared record when the text is built, not
// when the failure happened.
std::string ChecksumStatusData::ErrorSummary() const {
    return "error|" + std::to_string(static_cast<unsigned>(ToTransferError())) + "|" + transferId_ +
           "|" + std::to_string(chunkData_->fileData->fileSize) + "|" +
           std::to_string(chunkData_->lowerBound) + "|" +
           FileManifest::ChecksumToHexString(chunkData_->expectedChecksum) + "|" +
           FileManifest::ChecksumToHexString(actualChecksum_);
}

// DigestStatusData

std::shared_ptr<DigestStatusData> DigestStatusData::Create(
    const std::string& transferId, std::shared_ptr<const TransferSharedMapData> chunkData,
    std::string node) {
    return std::make_shared<DigestStatusData>(transferId, std::move(chunkData), std::move(node));
}

DigestStatusData::DigestStatusData(std::string transferId,
                                   std::shared_ptr<const TransferSharedMapData> chunkData,
                                   std::string node)
    : transferId_(std::move(transferId)), chunkData_(std::move(chunkData)), node_(std::move(node)) {
    if (!chunkData_) throw std::invalid_argument("DigestStatusData needs a chunk record");
}

void DigestStatusData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("node", node_);
    tree.put("cause", Cause());
}

// Has the same first five fields as the checksum summary, but ends with the node in place of the
// two checksums, six in all. A reader of these lines has to tell the two apart by the error code
// or the field count.
std::string DigestStatusData::ErrorSummary() const {
    return "error|" + std::to_string(static_cast<unsigned>(ToTransferError())) + "|" + transferId_ +
           "|" + std::to_string(chunkData_->fileData->fileSize) + "|" +
           std::to_string(chunkData_->lowerBound) + "|" + node_;
}

std::string DigestStatusData::Cause() const {
    // chunkIndex counts from 0 and the text from 1, so index 0 reads as chunk 1.
    return chunkData_->fileData->path + ": chunk " + std::to_string(chunkData_->chunkIndex + 1) +
           " from " + node_ + " does not match its digest";
}

}  // namespace qrn
