#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qrn::file {

// Byte access restricted to an inclusive window [lower, upper] of absolute file offsets.
// One object serves one thread at a time: its position is not guarded.
class BoundedData {
public:
    static constexpr std::size_t kBlockSize = 4096;
    // Unit of Read: no read moves more than one block.
    using Block = std::array<std::uint8_t, kBlockSize>;

    // Stores the window without checking it; derived constructors check what they need.
    BoundedData(std::uint64_t lower, std::uint64_t upper) : lower_(lower), upper_(upper) {}
    virtual ~BoundedData() = default;

    // Absolute offset of the next byte read or written.
    virtual std::uint64_t GetPointer() = 0;
    // Moves to an absolute offset inside the window; OutOfBoundsException otherwise.
    virtual void SetPointer(std::uint64_t position) = 0;
    // Reads min(count, kBlockSize) bytes at most; returns the count read (0 at the end).
    virtual std::size_t Read(Block& block, std::size_t count) = 0;
    // Writes count bytes at the current position; OutOfBoundsException when they would leave
    // the window. Returns the count written.
    virtual std::size_t Write(const void* bytes, std::size_t count) = 0;

    std::uint64_t GetLowerBound() const { return lower_; }
    std::uint64_t GetUpperBound() const { return upper_; }

    // OutOfBoundsException when begin > end, begin < lower or end > upper.
    void CheckBounds(std::uint64_t begin, std::uint64_t end) const;
    // std::bad_alloc when end < begin or the length end - begin + 1 is not representable.
    static void CheckRangeLength(std::uint64_t begin, std::uint64_t end);
    // CheckBounds, then CheckRangeLength.
    void CheckRange(std::uint64_t begin, std::uint64_t end) const;

protected:
    std::uint64_t lower_;
    std::uint64_t upper_;
};

}  // namespace qrn::file
