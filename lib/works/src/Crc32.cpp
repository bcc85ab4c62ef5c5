#include "detail/Crc32.h"

#include <algorithm>
#include <array>

#include <libdeflate.h>

namespace qrn {

std::uint32_t Crc32(const void* bytes, std::size_t count, std::uint32_t crc) {
    if (count == 0) return crc;
    return libdeflate_crc32(crc, bytes, count);
}

std::uint32_t Crc32OfZeros(std::uint64_t count) {
    // Chunks of a file share one size: the last answer is usually the next one.
    thread_local std::uint64_t lastCount = 0;
    thread_local std::uint32_t lastCrc = 0;
    if (count == lastCount) return lastCrc;
    static const std::array<std::uint8_t, 64 * 1024> kZeros{};
    std::uint32_t crc = 0;
    for (std::uint64_t left = count; left > 0;) {
        const std::size_t step =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
        crc = libdeflate_crc32(crc, kZeros.data(), step);
        left -= step;
    }
    lastCount = count;
    lastCrc = crc;
    return crc;
}

}  // namespace qrn
