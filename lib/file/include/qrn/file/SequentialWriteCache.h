#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "qrn/file/MemoryMappedData.h"

namespace qrn::file {

class FileSizeMonitor;
class OperationContext;
class SharedFile;

// An in-memory window for a range at or beyond the end of a file. Flush waits until every byte
// before the window has reached the file, so the file only grows at its end and gets no holes.
// One object serves one thread; caches of one file may flush from different threads.
class SequentialWriteCache : public MemoryMappedData {
public:
    // clone: the file restricted to [begin, end]; monitor: the file's size monitor (not null).
    SequentialWriteCache(std::shared_ptr<SharedFile> clone,
                         std::shared_ptr<OperationContext> context,
                         std::shared_ptr<FileSizeMonitor> monitor, std::uint64_t begin,
                         std::uint64_t end, std::uint64_t waitSeconds);
    ~SequentialWriteCache() override;

    std::uint64_t GetPointer() override;
    void SetPointer(std::uint64_t position) override;
    std::size_t Read(Block& block, std::size_t count) override;
    std::size_t Write(const void* bytes, std::size_t count) override;
    const std::uint8_t* Read(std::size_t count) override;
    const std::uint8_t* ReadAll() override;
    void ProcessAll(const ProcessFunction& f) override;
    // Loads the bytes of the window that already exist in the file.
    void Fetch() override;
    // Writes the whole window (bytes never written keep what Fetch loaded, or zeros) once its
    // predecessors are in the file or the wait limit has passed.
    void Flush() override;

private:
    void FetchIfNeeded();
    // Makes the buffer at least `size` bytes long, zero-filled.
    void Grow(std::size_t size);

    // The window's length; the buffer holds its first bytes, as many as were written or
    // fetched, and the rest reads as zeros.
    std::size_t length_ = 0;
    std::vector<std::uint8_t> buffer_;
    // Relative to the lower bound.
    std::uint64_t position_ = 0;
    bool fetched_ = false;
    std::shared_ptr<SharedFile> clone_;
    std::shared_ptr<OperationContext> context_;
    std::shared_ptr<FileSizeMonitor> monitor_;
    std::uint64_t waitSeconds_;
};

}  // namespace qrn::file
