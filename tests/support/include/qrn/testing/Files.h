#pragma once

#include <cstddef>
#include <string>

namespace qrn::testing {

// A file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// `size` bytes of a pattern without zero bytes that differs at every offset of a page; another
// `seed` gives other bytes.
std::string Pattern(std::size_t size, unsigned seed = 0);

}  // namespace qrn::testing
