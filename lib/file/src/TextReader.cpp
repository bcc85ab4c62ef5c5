#include "qrn/file/TextReader.h"

namespace qrn::file {

bool TextReader::ReadToStringstream(BoundedData& file, std::stringstream& stream) {
    try {
        BoundedData::Block block;
        for (;;) {
            const std::size_t count = file.Read(block, BoundedData::kBlockSize);
            stream.write(reinterpret_cast<const char*>(block.data()),
                         static_cast<std::streamsize>(count));
            if (count < BoundedData::kBlockSize) break;
        }
        return stream.good();
    } catch (...) {
        return false;
    }
}

}  // namespace qrn::file
