/*
 * Range checks for inclusive windows, reporting failure by exception.
 */
#include "qrn/file/BoundedData.h"

#include <limits>
#include <new>

#include "qrn/file/Exception.h"

namespace qrn::file {

void BoundedData::CheckBounds(std::uint64_t begin, std::uint64_t end) const {
    if (begin > end || begin < lower_ || end > upper_) {
        throw OutOfBoundsException();
    }
}

void BoundedData::CheckRangeLength(std::uint64_t begin, std::uint64_t end) {
    // The length is end - begin + 1, so a range from 0 to the 64-bit maximum would wrap to 0.
    if (end < begin || end - begin == std::numeric_limits<std::uint64_t>::max()) {
        throw std::bad_alloc();
    }
}

void BoundedData::CheckRange(std::uint64_t begin, std::uint64_t end) const {
    CheckBounds(begin, end);
    CheckRangeLength(begin, end);
}

}  // namespace qrn::file
