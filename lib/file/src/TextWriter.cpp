#include "qrn/file/TextWriter.h"

namespace qrn::file {

bool TextWriter::WriteStringToFile(BoundedData& file, const std::string& text) {
    try {
        return file.Write(text.data(), text.size()) == text.size();
    } catch (...) {
        return false;
    }
}

}  // namespace qrn::file
