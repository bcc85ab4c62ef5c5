/*
 * Checks chunks of a file against the checksums in its manifest.
 * LazyParallelVerifyMultipleChunksWork walks the manifest and builds a MapAndVerifyChunkWork for a
 * chunk when the next child is asked for. That work runs four steps in order, map, prefetch,
 * verify and release, which pass the chunk along in one shared TransferSharedMapData. The verify
 * step compares the CRC of the mapped bytes with the expected one, then either settles the
 * progress counters or returns a ChecksumStatusData that carries the mismatch.
 */
#include "qrn/works/ChunkVerifyWorks.h"

#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/works/ChunkTransferWorks.h"
#include "qrn/works/Crc32.h"
#include "qrn/works/TransferSharedFileData.h"
#include "qrn/works/TransferSharedMapData.h"
#include "qrn/works/VerifyChunkWork.h"

namespace qrn {

// VerifyChunkWork

std::shared_ptr<VerifyChunkWork> VerifyChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> chunkData) {
    return std::shared_ptr<VerifyChunkWork>(
        new VerifyChunkWork(std::move(transfer), std::move(chunkData)));
}

VerifyChunkWork::VerifyChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                 std::shared_ptr<TransferSharedMapData> chunkData)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, false)),
      chunkData(std::move(chunkData)) {}

void VerifyChunkWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "VerifyChunkWork");
    DescribeTransfer(tree, true);
    chunkData->Describe(tree);
}

// Expects an earlier step to have put a map into the shared record; without one the result is an
// Internal error, since there are no bytes to check. Exceptions thrown while reading are turned
// into a status as well.
WorkStatus VerifyChunkWork::ExecuteTask() {
    if (!chunkData->map) {
        return WorkStatus(WorkResult::Error, TransferErrorData::Create(
                                                 TransferError::Internal,
                                                 "VerifyChunkWork::ExecuteTask has no shared map"));
    }
    try {
        std::uint32_t crc = 0;
        if (const auto known = chunkData->KnownChecksum()) {
            crc = *known;
        } else {
            // One pass over the window, piece by piece.
            chunkData->map->ProcessPieces([&crc](const std::uint8_t* bytes, std::size_t count) {
                // The running value goes back in as the seed, so the pieces together give the CRC
                // of the whole window. This holds only when they arrive in file order, and 0 is
                // the seed for the first one.
                crc = Crc32(bytes, count, crc);
            });
        }
        if (crc == chunkData->expectedChecksum) {
            CompleteProgress();
            return WorkStatus(WorkResult::Success);
        }
        chunkData->Reset();
        // The status keeps a pointer to the same record that was just reset, so the computed
        // checksum travels separately, by value.
        return WorkStatus(
            WorkResult::Failure,
            ChecksumStatusData::Create(transfer->ParamsUnsafe().transferId, chunkData, crc));
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

// Brings the bytes counted so far for this chunk to exactly its length. With a length of 100, 40
// counted bytes add 60, and 130 take 30 back. The two branches keep the unsigned subtraction from
// wrapping, and storing the length afterwards leaves a second call nothing to adjust. The verified
// total, though, grows by the length on each call.
void VerifyChunkWork::CompleteProgress() {
    const std::uint64_t length = chunkData->Length();
    const std::uint64_t counted = chunkData->fileProgressBytes;
    if (counted < length) {
        chunkData->progressUpdater->AddProgress(length - counted);
    } else if (counted > length) {
        chunkData->progressUpdater->RemoveProgress(counted - length);
    }
    chunkData->fileProgressBytes = length;
    chunkData->progressUpdater->AddVerified(length);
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
    : transferId(std::move(transferId)),
      chunkData(std::move(chunkData)),
      actualChecksum(actualChecksum) {
    // ErrorSummary reads the record without a check, so a null one is refused here.
    if (!this->chunkData) throw std::invalid_argument("ChecksumStatusData needs a chunk record");
}

void ChecksumStatusData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("actualChecksum", FileManifest::ChecksumToHexString(actualChecksum));
}

// Joins the fields with bars in a fixed order. For transfer t1, a 1000-byte file and a chunk
// starting at 200, the text after the error number is t1|1000|200| followed by the expected and
// the actual checksum.
std::string ChecksumStatusData::ErrorSummary() const {
    return "error|" + std::to_string(static_cast<unsigned>(ToTransferError())) + "|" + transferId +
           "|" + std::to_string(chunkData->fileData->fileSize) + "|" +
           std::to_string(chunkData->lowerBound) + "|" +
           FileManifest::ChecksumToHexString(chunkData->expectedChecksum) + "|" +
           FileManifest::ChecksumToHexString(actualChecksum);
}

// MapAndVerifyChunkWork

std::shared_ptr<MapAndVerifyChunkWork> MapAndVerifyChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
    std::uint64_t upperBound, std::uint32_t expectedChecksum) {
    auto mapData = TransferSharedMapData::Create(std::move(fileData), lowerBound, upperBound,
                                                 expectedChecksum, transfer->Progress());
    std::shared_ptr<MapAndVerifyChunkWork> work(
        new MapAndVerifyChunkWork(std::move(transfer), std::move(mapData)));
    work->ConstructChildren();
    return work;
}

MapAndVerifyChunkWork::MapAndVerifyChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                             std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(transfer),
      SequentialWork(CompletionLogger(*transfer, false), 4),
      mapData(std::move(mapData)) {}

// The order matters: VerifyChunkWork needs the map in place, and the release has to wait until the
// bytes have been read. All four steps hold the same mapData, which is how the map gets from one
// to the next.
void MapAndVerifyChunkWork::ConstructChildren() {
    AddWorkToSequence(CreateChunkMapWork::Create(transfer, mapData));
    AddWorkToSequence(PrefetchChunkWork::Create(transfer, mapData));
    AddWorkToSequence(VerifyChunkWork::Create(transfer, mapData));
    AddWorkToSequence(ReleaseChunkMapWork::Create(transfer, mapData));
}

void MapAndVerifyChunkWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "MapAndVerifyChunkWork");
    DescribeTransfer(tree, true);
    mapData->Describe(tree);
}

// Clears the map and the counted bytes after the steps are reset, so a rerun maps the chunk anew
// and CompleteProgress measures from 0 again.
void MapAndVerifyChunkWork::Reset() {
    SequentialWork::Reset();
    mapData->map.reset();
    mapData->fileProgressBytes = 0;
}

// LazyParallelVerifyMultipleChunksWork

std::shared_ptr<LazyParallelVerifyMultipleChunksWork> LazyParallelVerifyMultipleChunksWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return std::shared_ptr<LazyParallelVerifyMultipleChunksWork>(
        new LazyParallelVerifyMultipleChunksWork(std::move(transfer), std::move(fileManifest),
                                                 std::move(fileData)));
}

LazyParallelVerifyMultipleChunksWork::LazyParallelVerifyMultipleChunksWork(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest,
    std::shared_ptr<TransferSharedFileData> fileData)
    : TransferWork(transfer),
      LazyParallelWork(CompletionLogger(*transfer, false),
                       static_cast<std::size_t>(transfer->Behavior().config.maxParallelWorks)),
      fileManifest(std::move(fileManifest)),
      fileData(std::move(fileData)) {
    if (!this->fileManifest || !this->fileData) {
        throw std::invalid_argument(
            "LazyParallelVerifyMultipleChunksWork needs a file manifest and a file record");
    }
}

void LazyParallelVerifyMultipleChunksWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "LazyParallelVerifyMultipleChunksWork");
    DescribeTransfer(tree, true);
    fileData->Describe(tree);
}

// The number of children built so far is the index of the next chunk, so a file of three chunks
// yields works for 0, 1 and 2. Index 3 has no chunk, and the null result ends the list.
std::shared_ptr<Work> LazyParallelVerifyMultipleChunksWork::ConstructNextChild() {
    const auto chunk = ChunkOfFile(*fileManifest, Constructed());
    if (!chunk) return nullptr;
    return MapAndVerifyChunkWork::Create(transfer, fileData, chunk->lowerBound, chunk->upperBound,
                                         chunk->checksum);
}

}  // namespace qrn
