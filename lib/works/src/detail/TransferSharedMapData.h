#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qrn/work/WorkDescriptor.h"

namespace qrn {

class FileManifest;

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
        std::shared_ptr<TransferProgressUpdater> progressUpdater);
    TransferSharedMapData(std::shared_ptr<const TransferSharedFileData> fileData,
                          std::uint64_t lowerBound, std::uint64_t upperBound,
                          std::uint32_t expectedChecksum,
                          std::shared_ptr<TransferProgressUpdater> progressUpdater);
    ~TransferSharedMapData() override;
    TransferSharedMapData(const TransferSharedMapData&) = delete;
    TransferSharedMapData& operator=(const TransferSharedMapData&) = delete;

    // Before every download attempt: the map's pointer back to the first byte, and the progress
    // counted for the chunk so far given back, so that no attempt is counted twice.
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
    // The chunk's map or write cache while the chunk is worked on.
    std::shared_ptr<file::MemoryMappedData> map;
    const std::shared_ptr<TransferProgressUpdater> progressUpdater;
    // Bytes of this chunk counted as progress so far.
    std::uint64_t fileProgressBytes = 0;

    // Records bytes the download wrote in order from the first byte, so that a complete chunk
    // is verified without reading it back.
    void RecordWrite(const void* bytes, std::size_t count);
    // The checksum of the chunk's bytes when it can be known without reading the file: every
    // byte was written by the current attempt, or the chunk lies in a file this run allocated
    // empty and nothing was ever written to it (all zeros).
    std::optional<std::uint32_t> KnownChecksum() const;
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
    bool everWritten_ = false;
};

// The inclusive byte range and expected checksum of one chunk of a file.
struct ChunkSpan {
    std::uint64_t lowerBound;
    std::uint64_t upperBound;
    std::uint32_t checksum;
};

// Chunk `index` of `file`; nullopt past the last chunk. Throws std::logic_error when the manifest
// has no checksum for the chunk.
std::optional<ChunkSpan> ChunkOfFile(const FileManifest& file, std::uint64_t index);

}  // namespace qrn
