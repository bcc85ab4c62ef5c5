#pragma once

#include <cstddef>
#include <cstdint>

namespace qrn {

// The standard CRC-32 (reflected polynomial 0x04C11DB7, initial value and final XOR 0xFFFFFFFF;
// the CRC of zlib and PNG). `crc` continues an earlier result (0 to start). Thread-safe.
std::uint32_t Crc32(const void* bytes, std::size_t count, std::uint32_t crc = 0);
// The CRC-32 of `count` zero bytes, without reading any memory of that size. Thread-safe.
std::uint32_t Crc32OfZeros(std::uint64_t count);

}  // namespace qrn
