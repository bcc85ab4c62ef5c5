#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrn {

// The standard CRC-32 (reflected polynomial 0x04C11DB7, initial value and final XOR 0xFFFFFFFF;
// the CRC of zlib and PNG). `crc` continues an earlier result (0 to start). A transport check
// only: anyone can make other bytes with the same CRC. Thread-safe.
std::uint32_t Crc32(const void* bytes, std::size_t count, std::uint32_t crc = 0);
// The CRC-32 of `count` zero bytes, without reading any memory of that size. Thread-safe.
std::uint32_t Crc32OfZeros(std::uint64_t count);

// A SHA-256 digest: what a package manifest vouches for a chunk's or a file's bytes with.
using Sha256Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256. Move-only; one thread at a time.
class Sha256 {
public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void Update(const void* bytes, std::size_t count);
    // The digest of everything given since construction or the last Finish; starts again.
    Sha256Digest Finish();

    static Sha256Digest Of(const void* bytes, std::size_t count);
    // The digest of `count` zero bytes (a region allocated and never written). Thread-safe.
    static Sha256Digest OfZeros(std::uint64_t count);

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Lower-case hexadecimal, 64 digits.
std::string DigestToHex(const Sha256Digest& digest);
// 64 hexadecimal digits of either case, or nothing.
std::optional<Sha256Digest> DigestFromHex(std::string_view text);

// What a publisher records of one file: cuts the bytes, given in blocks of any size, into chunks
// and sums each one (CRC-32 and SHA-256) and the whole file (SHA-256). One thread at a time.
class ChunkSummer {
public:
    struct Sums {
        std::uint64_t size = 0;
        std::vector<std::uint32_t> checksums;
        std::vector<Sha256Digest> chunkDigests;
        // Always set by Take; optional as a manifest's file digest is.
        std::optional<Sha256Digest> digest;
    };

    explicit ChunkSummer(std::uint64_t chunkSize);
    void Add(const void* bytes, std::size_t count);
    // The sums of everything added; the summer is then spent.
    Sums Take();

private:
    void FinishChunk();

    const std::uint64_t chunkSize_;
    std::uint64_t filled_ = 0;
    std::uint32_t crc_ = 0;
    Sha256 chunk_;
    Sha256 file_;
    Sums sums_;
};

}  // namespace qrn
