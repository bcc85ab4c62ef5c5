#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qrn/manifest/Checksums.h"
#include "qrn/manifest/Manifest.h"

namespace qrn {

// One file of a package and the chunk arithmetic every chunk work uses. Byte ranges are
// inclusive. Immutable after Read; read concurrently without locking.
class FileManifest : public InputManifest {
public:
    // Path relative to the transfer's destination folder.
    virtual const std::string& Path() const = 0;
    // Size of every chunk but the last.
    virtual const std::uint64_t& ChunkSize() const = 0;
    virtual const std::uint64_t& FileSize() const = 0;
    // One CRC-32 per chunk, chunk 0 first: a transport check.
    virtual const std::vector<std::uint32_t>& Checksums() const = 0;
    // One SHA-256 per chunk, chunk 0 first; empty when the file carries no digests.
    virtual const std::vector<Sha256Digest>& ChunkDigests() const = 0;
    // The SHA-256 of the whole file; nothing when the file carries no digests.
    virtual const std::optional<Sha256Digest>& Digest() const = 0;

    // Whether the publisher vouched for the bytes: the file's and every chunk's digest.
    bool HasDigests() const { return Digest().has_value(); }

    // 0 for a chunk size of 0; throws ManifestOverflowException when the count cannot be
    // represented (or its checksum text would not fit). Thread-safe.
    static std::uint64_t GetNumChunks(const std::uint64_t& chunkSize,
                                      const std::uint64_t& fileSize);
    // First byte of chunk `index`; fileSize + 1 past the last chunk. Thread-safe.
    static std::uint64_t GetLowerBound(std::uint64_t index, const std::uint64_t& chunkSize,
                                       const std::uint64_t& fileSize);
    // Last byte of chunk `index`; fileSize past the last chunk. Thread-safe.
    static std::uint64_t GetUpperBound(std::uint64_t index, const std::uint64_t& chunkSize,
                                       const std::uint64_t& fileSize);
    // Lower-case hexadecimal without leading zeros. Thread-safe.
    static std::string ChecksumToHexString(std::uint32_t checksum);
};

class StandardFileManifest : public FileManifest {
public:
    // The largest chunk size a manifest may give: every chunk in flight holds up to this much.
    static constexpr std::uint64_t kMaxChunkSize = 64 * 1024 * 1024;

    // `tree` is the `file` element. Throws ManifestParseException saying what is wrong: a path
    // that is empty, leaves the folder or holds a control character, a number that is not one,
    // a chunk size of 0 or above kMaxChunkSize, checksums not eight hexadecimal digits per
    // chunk, digests (`sha256`, `chunkSha256`) not 64 hexadecimal digits for the file and for
    // each chunk, or one of the two without the other.
    void Read(const boost::property_tree::ptree& tree) override;

    const std::string& Path() const override { return path_; }
    const std::uint64_t& ChunkSize() const override { return chunkSize_; }
    const std::uint64_t& FileSize() const override { return fileSize_; }
    const std::vector<std::uint32_t>& Checksums() const override { return checksums_; }
    const std::vector<Sha256Digest>& ChunkDigests() const override { return chunkDigests_; }
    const std::optional<Sha256Digest>& Digest() const override { return digest_; }

    // One eight-character group read as hexadecimal by stream extraction (either case); text
    // that is not hexadecimal yields what extraction yields. Thread-safe.
    static std::uint32_t ParseChecksum(const std::string& text);

    // Whether `path` stays inside the folder it is relative to: not empty once its leading
    // slashes are stripped, and no ".." element. Thread-safe.
    static bool IsContainedPath(const std::string& path);

    // The file a relative path names, written one way: elements "" and "." dropped, joined by
    // single slashes ("./a//b" gives "a/b"). Two paths alias each other when their keys are
    // equal. Thread-safe.
    static std::string PathKey(const std::string& path);

private:
    // The digests, when the `file` element carries them; `chunks` is the chunk count.
    void ReadDigests(const boost::property_tree::ptree& tree, std::uint64_t chunks);

    std::string path_;
    std::uint64_t chunkSize_ = 0;
    std::uint64_t fileSize_ = 0;
    std::vector<std::uint32_t> checksums_;
    std::vector<Sha256Digest> chunkDigests_;
    std::optional<Sha256Digest> digest_;
};

}  // namespace qrn
