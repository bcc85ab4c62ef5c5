/*
 * Reads whole files as raw bytes and makes repeatable test bytes.
 */
#include "qrn/testing/Files.h"

#include <fstream>
#include <iterator>

namespace qrn::testing {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Values run from 1 to 251, so no byte is zero. The i / 251 term shifts each block of 251
        // bytes against the one before.
        bytes[i] = static_cast<char>((i * 7 + i / 251 + seed * 13) % 251 + 1);
    }
    return bytes;
}

}  // namespace qrn::testing
