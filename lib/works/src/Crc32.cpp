#include "qrn/works/Crc32.h"

#include <libdeflate.h>

namespace qrn {

std::uint32_t Crc32(const void* bytes, std::size_t count, std::uint32_t crc) {
    if (count == 0) return crc;
    return libdeflate_crc32(crc, bytes, count);
}

}  // namespace qrn
