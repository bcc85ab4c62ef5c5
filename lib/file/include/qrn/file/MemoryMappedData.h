#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "qrn/file/BoundedData.h"

namespace qrn::file {

// A window of a file held in memory: a shared map of existing bytes or a write cache beyond the
// end of the file. One object serves one thread at a time.
class MemoryMappedData : public BoundedData {
public:
    using ProcessFunction = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

    using BoundedData::BoundedData;
    using BoundedData::Read;

    // Address of the current byte, then advances by count; null for count 0.
    virtual const std::uint8_t* Read(std::size_t count) = 0;
    // Address of the window's first byte.
    virtual const std::uint8_t* ReadAll() = 0;
    // Calls f once with the whole window.
    virtual void ProcessAll(const ProcessFunction& f) = 0;
    // Calls f with consecutive pieces that together are the window, in order: for work that
    // streams, such as a checksum. By default one piece, the whole window.
    virtual void ProcessPieces(const ProcessFunction& f) { ProcessAll(f); }
    // Makes the window's bytes resident (map) or loads them from the file (cache).
    virtual void Fetch() = 0;
    // Writes the window's bytes to the file.
    virtual void Flush() = 0;
};

}  // namespace qrn::file
