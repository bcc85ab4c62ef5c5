#pragma once

#include <string>

#include "qrn/file/BoundedData.h"

namespace qrn::file {

// Whole-file text writing. Thread-safe as far as the file is used by one thread.
class TextWriter {
public:
    // Writes text at the file's current position; true when all of it was written.
    static bool WriteStringToFile(BoundedData& file, const std::string& text);
};

}  // namespace qrn::file
