#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qrn/manifest/Checksums.h"
#include "qrn/work/WorkDescriptor.h"

namespace qrn {

class FileManifest;
class NodeManifest;

namespace file {
class MemoryMappedData;
}  // namespace file
class TransferProgressUpdater;
class TransferSharedFileData;

// What the works of one chunk share. Used by one work at a time, in the order of the chunk's
// sequence; not synchronised.
class TransferSharedMapData : public WorkDescriptor {
public:
    static std::shared_ptr<TransferSharedMapData> Create(
        std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
        std::uint64_t upperBound, std::uint32_t expectedChecksum,
        std::shared_ptr<TransferProgressUpdater> progressUpdater,
        std::optional<Sha256Digest> expectedDigest = std::nullopt);
    TransferSharedMapData(std::shared_ptr<const TransferSharedFileData> fileData,
                          std::uint64_t lowerBound, std::uint64_t upperBound,
                          std::uint32_t expectedChecksum,
                          std::shared_ptr<TransferProgressUpdater> progressUpdater,
                          std::optional<Sha256Digest> expectedDigest = std::nullopt);
    ~TransferSharedMapData() override;
    TransferSharedMapData(const TransferSharedMapData&) = delete;
    TransferSharedMapData& operator=(const TransferSharedMapData&) = delete;

    // Before every download attempt: the map's pointer back to the first byte, the progress
    // counted for the chunk so far given back, so that no attempt is counted twice, and the
    // node that sent the bytes forgotten.
    void Reset();
    // Bytes of the chunk.
    std::uint64_t Length() const { return upperBound - lowerBound + 1; }

    // The file record's keys, then "lowerBound", "upperBound", "expectedChecksum" (hexadecimal)
    // and "fileProgressBytes".
    void Describe(boost::property_tree::ptree& tree) const override;

    const std::shared_ptr<const TransferSharedFileData> fileData;
    // Absolute file offsets, both inclusive.
    const std::uint64_t lowerBound;
    const std::uint64_t upperBound;
    const std::uint32_t expectedChecksum;
    // The SHA-256 the manifest vouches for the chunk's bytes with; nothing when it gives none.
    const std::optional<Sha256Digest> expectedDigest;
    // The chunk's map or write cache while the chunk is worked on.
    std::shared_ptr<file::MemoryMappedData> map;
    const std::shared_ptr<TransferProgressUpdater> progressUpdater;
    // Bytes of this chunk counted as progress so far.
    std::uint64_t fileProgressBytes = 0;
    // The chunk's place in its file, chunk 0 first; for messages.
    std::uint64_t chunkIndex = 0;
    // The node whose answer wrote the chunk's bytes in the current attempt; null when the bytes
    // were already on disk.
    std::shared_ptr<NodeManifest> sourceNode;

    // What a chunk's bytes sum to: the CRC-32 and, when a digest is expected, the SHA-256.
    struct Sums {
        std::uint32_t crc = 0;
        std::optional<Sha256Digest> digest;
    };

    // Records bytes the download wrote in order from the first byte, so that a complete chunk
    // is verified without reading it back.
    void RecordWrite(const void* bytes, std::size_t count);
    // The sums of the chunk's bytes when they can be known without reading the file: every
    // byte was written by the current attempt, or the chunk lies in a file this run allocated
    // empty and nothing was ever written to it (all zeros).
    std::optional<Sums> KnownSums();
    // Reads the chunk's bytes through its map and sums them.
    Sums ReadSums() const;
    // Whether `sums` are what the manifest expects (a CRC that matches is not enough where a
    // digest is expected).
    bool Matches(const Sums& sums) const {
        return sums.crc == expectedChecksum && (!expectedDigest || sums.digest == expectedDigest);
    }
    // Forgets the writes of the current attempt (Reset does this too).
    void ForgetWrites();
    // For the first chunk of a file whose every byte the current attempt wrote: whether the
    // file may be a program (file::Filesystem::MayBeProgram of its first bytes). Otherwise
    // nothing, and the file is looked at on disk.
    std::optional<bool> WrittenFileMayBeProgram() const;

private:
    // The first bytes the current attempt wrote, enough to tell a program's start.
    std::array<unsigned char, 4> head_{};
    std::uint64_t writtenBytes_ = 0;
    std::uint32_t writtenCrc_ = 0;
    // The digest of the writes, when one is expected; made with the first write.
    std::optional<Sha256> writtenDigest_;
    // Its result, once the chunk was complete and asked for.
    std::optional<Sha256Digest> writtenSum_;
    bool everWritten_ = false;
};

// The inclusive byte range and expected sums of one chunk of a file.
struct ChunkSpan {
    std::uint64_t lowerBound;
    std::uint64_t upperBound;
    std::uint32_t checksum;
    // Nothing when the file carries no digests.
    std::optional<Sha256Digest> digest;
    // Chunk 0 first.
    std::uint64_t index = 0;
};

// Chunk `index` of `file`; nullopt past the last chunk. Throws std::logic_error when the manifest
// has no checksum for the chunk.
std::optional<ChunkSpan> ChunkOfFile(const FileManifest& file, std::uint64_t index);

}  // namespace qrn
