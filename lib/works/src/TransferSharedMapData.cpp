/*
 * Keeps the state of one chunk of a file: its range, the sums it should have, and the running sums
 * of what was written. The writer reports each block through RecordWrite, so that KnownSums can
 * often answer without reading the file back; where it cannot, ReadSums goes over the mapped
 * window. Reset has to come before each new attempt, or the sums of two attempts would run
 * together. ChunkOfFile derives a chunk's range and expected sums from the manifest.
 */
#include "detail/TransferSharedMapData.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/NodeManifest.h"

#include "detail/TransferSharedFileData.h"

namespace qrn {

std::shared_ptr<TransferSharedMapData> TransferSharedMapData::Create(
    std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
    std::uint64_t upperBound, std::uint32_t expectedChecksum,
    std::shared_ptr<TransferProgressUpdater> progressUpdater,
    std::optional<Sha256Digest> expectedDigest) {
    return std::make_shared<TransferSharedMapData>(std::move(fileData), lowerBound, upperBound,
                                                   expectedChecksum, std::move(progressUpdater),
                                                   expectedDigest);
}

TransferSharedMapData::TransferSharedMapData(
    std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
    std::uint64_t upperBound, std::uint32_t expectedChecksum,
    std::shared_ptr<TransferProgressUpdater> progressUpdater,
    std::optional<Sha256Digest> expectedDigest)
    : fileData(std::move(fileData)),
      lowerBound(lowerBound),
      upperBound(upperBound),
      expectedChecksum(expectedChecksum),
      expectedDigest(expectedDigest),
      progressUpdater(std::move(progressUpdater)) {
    // Reads the members through this, because the parameters of the same names have been moved
    // from and are empty.
    if (!this->fileData || !this->progressUpdater) {
        throw std::invalid_argument("TransferSharedMapData needs a file record and an updater");
    }
    // Both bounds are included, so equal bounds mean one byte and are accepted.
    if (upperBound < lowerBound) {
        throw std::invalid_argument("TransferSharedMapData given an empty range");
    }
}

TransferSharedMapData::~TransferSharedMapData() = default;

// Takes back the progress this chunk has reported, so that bytes fetched again are not counted
// twice. After 300 bytes of a failed attempt the progress drops by 300, while the transferred
// total, which the writer also raised, keeps them. A second call in a row removes nothing.
void TransferSharedMapData::Reset() {
    ForgetWrites();
    sourceNode.reset();
    if (map) map->SetPointer(lowerBound);
    if (fileProgressBytes != 0) {
        progressUpdater->RemoveProgress(fileProgressBytes);
        fileProgressBytes = 0;
    }
}

void TransferSharedMapData::RecordWrite(const void* bytes, std::size_t count) {
    // Keeps the first bytes of the chunk for the program check. If the head held 64 bytes and 60
    // were recorded, a block of 100 would add only 4. It depends on writtenBytes_ still being the
    // count before this block.
    if (writtenBytes_ < head_.size()) {
        const std::size_t take = std::min<std::uint64_t>(count, head_.size() - writtenBytes_);
        std::memcpy(head_.data() + writtenBytes_, bytes, take);
    }
    // Reset leaves this set: after one write the window may no longer be all zeros, even when the
    // attempt is started again.
    everWritten_ = true;
    // Continues from the previous value, so blocks must be recorded in the order they lie in the
    // chunk.
    writtenCrc_ = Crc32(bytes, count, writtenCrc_);
    if (expectedDigest) {
        if (!writtenDigest_) writtenDigest_.emplace();
        writtenDigest_->Update(bytes, count);
    }
    writtenBytes_ += count;
}

std::optional<TransferSharedMapData::Sums> TransferSharedMapData::KnownSums() {
    if (writtenBytes_ == Length()) {
        // Finishing ends the running digest, so the result is kept and a second call returns the
        // same sum.
        if (expectedDigest && !writtenSum_) writtenSum_ = writtenDigest_->Finish();
        return Sums{writtenCrc_, writtenSum_};
    }
    // A window of a freshly allocated file that was never written reads as zeros, so its sums
    // follow from the length alone. When the CRC differs from the expected one the digest stays
    // unset, and the CRC has to be compared first.
    if (!everWritten_ && fileData->allocatedEmpty) {
        Sums sums{Crc32OfZeros(Length()), std::nullopt};
        // Zeros are rarely what a chunk holds: their digest is needed only when the CRC agrees.
        if (expectedDigest && sums.crc == expectedChecksum) sums.digest = Sha256::OfZeros(Length());
        return sums;
    }
    // Only part of the chunk was written, or the count was reset after a write: the window itself
    // has to be read.
    return std::nullopt;
}

// Needs the window to be mapped: map is used here without a test.
TransferSharedMapData::Sums TransferSharedMapData::ReadSums() const {
    Sums sums;
    // One pass over the window, piece by piece.
    if (expectedDigest) {
        Sha256 digest;
        map->ProcessPieces([&](const std::uint8_t* bytes, std::size_t count) {
            sums.crc = Crc32(bytes, count, sums.crc);
            digest.Update(bytes, count);
        });
        sums.digest = digest.Finish();
    } else {
        map->ProcessPieces([&](const std::uint8_t* bytes, std::size_t count) {
            sums.crc = Crc32(bytes, count, sums.crc);
        });
    }
    return sums;
}

std::optional<bool> TransferSharedMapData::WrittenFileMayBeProgram() const {
    // Only the chunk at offset 0 holds the start of the file, and only a complete one has its head
    // filled. No value means that this cannot be told from memory.
    if (lowerBound != 0 || writtenBytes_ != Length()) return std::nullopt;
    // A chunk shorter than the head fills just part of it; the rest is not from this file and must
    // not be judged.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(Length(), head_.size()));
    return file::Filesystem::MayBeProgram(fileData->path, head_.data(), count);
}

void TransferSharedMapData::ForgetWrites() {
    writtenBytes_ = 0;
    writtenCrc_ = 0;
    // Started again: the digest object is kept for the next attempt.
    if (writtenDigest_ && !writtenSum_) writtenDigest_->Finish();
    // Cleared last, since the line above uses it to tell a finished digest from one still running.
    writtenSum_.reset();
}

void TransferSharedMapData::Describe(boost::property_tree::ptree& tree) const {
    fileData->Describe(tree);
    tree.put("lowerBound", std::to_string(lowerBound));
    tree.put("upperBound", std::to_string(upperBound));
    tree.put("expectedChecksum", FileManifest::ChecksumToHexString(expectedChecksum));
    tree.put("fileProgressBytes", std::to_string(fileProgressBytes));
}

std::optional<ChunkSpan> ChunkOfFile(const FileManifest& file, std::uint64_t index) {
    const std::uint64_t chunkSize = file.ChunkSize();
    const std::uint64_t fileSize = file.FileSize();
    // Running past the last chunk is the normal end and gives no value. A manifest that lists too
    // few checksums or digests throws instead, so that no chunk is handed out without the sums to
    // check it by.
    if (index >= FileManifest::GetNumChunks(chunkSize, fileSize)) return std::nullopt;
    if (index >= file.Checksums().size()) {
        throw std::logic_error("checksum missing for chunk " + std::to_string(index));
    }
    std::optional<Sha256Digest> digest;
    // Digests are optional for a file; without them the chunk carries its checksum alone.
    if (file.HasDigests()) {
        if (index >= file.ChunkDigests().size()) {
            throw std::logic_error("digest missing for chunk " + std::to_string(index));
        }
        digest = file.ChunkDigests()[index];
    }
    return ChunkSpan{FileManifest::GetLowerBound(index, chunkSize, fileSize),
                     FileManifest::GetUpperBound(index, chunkSize, fileSize),
                     file.Checksums()[index], digest, index};
}

}  // namespace qrn
