/*
 * Reads a whole file as raw bytes and builds repeatable test bytes from a length and a seed.
 */
#include "TestHelpers.h"

#include <fstream>
#include <sstream>

namespace qrn::file::testing {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string Pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        // Stays within 1 to 251, never zero; with seed 0, index 0 gives 1 and index 251 gives 2.
        s[i] = static_cast<char>((i * 7 + i / 251 + seed * 13) % 251 + 1);
    }
    return s;
}

}  // namespace qrn::file::testing
