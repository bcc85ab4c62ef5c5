#pragma once

#include <sstream>

#include "qrn/file/BoundedData.h"

namespace qrn::file {

// Whole-file text reading. Thread-safe as far as the file is used by one thread.
class TextReader {
public:
    // Appends everything from the file's current position to stream; false when anything
    // failed.
    static bool ReadToStringstream(BoundedData& file, std::stringstream& stream);
};

}  // namespace qrn::file
