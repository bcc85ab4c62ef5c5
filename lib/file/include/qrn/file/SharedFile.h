#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "qrn/file/BoundedData.h"

namespace qrn::file {

class FileSizeMonitor;
class MemoryMappedData;
class OperationContext;
class SequentialWriteCache;

// An open file restricted to a byte window, with positional IO. Each thread works on its own
// clone, map or cache; a single object is not thread-safe, but its IO is serialised with the
// file system's locked operations when it holds a context.
class SharedFile : public BoundedData {
public:
    static constexpr std::uint64_t kWholeFile = std::numeric_limits<std::uint64_t>::max();

    // Creates the file's own FileSizeMonitor.
    SharedFile(std::shared_ptr<OperationContext> context, std::uint64_t lower, std::uint64_t upper);
    ~SharedFile() override;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    // Current size of the file in bytes.
    virtual std::uint64_t Size() = 0;
    // The size the file had when it was opened, without asking the volume again.
    virtual std::uint64_t OpenedSize() = 0;
    // Reserves and sets the length of an empty file; false (and no change) when the file is not
    // empty.
    virtual bool Allocate(std::uint64_t size) = 0;
    // Sets the length of an empty file without reserving its space; false (and no change) when
    // the file is not empty. A volume that fills up shows in the writes instead.
    virtual bool Lengthen(std::uint64_t size) = 0;
    // Files below this many bytes are lengthened, not reserved: for them the reservation costs
    // more than the writes, and they leave no holes to fragment.
    static constexpr std::uint64_t kReserveThreshold = 1024 * 1024;
    // Allocate for a file of kReserveThreshold bytes or more, Lengthen for a smaller one.
    bool Prepare(std::uint64_t size);
    // Adds or removes the execute permissions; false when the mode could not be changed.
    virtual bool AllowExecute() = 0;
    virtual bool DenyExecute() = 0;
    // A shared read-write map of [begin, end]; InvalidMapException when end is not below Size().
    virtual std::shared_ptr<MemoryMappedData> CreateMemoryMap(std::uint64_t begin,
                                                              std::uint64_t end) = 0;
    virtual std::shared_ptr<MemoryMappedData> CreateMemoryMap();
    // The same window written with positioned writes and read through a map made on demand:
    // the cheaper way to fill fresh pages. InvalidMapException when end is not below Size().
    virtual std::shared_ptr<MemoryMappedData> CreatePositionedData(std::uint64_t begin,
                                                                   std::uint64_t end) = 0;
    // What a chunk of [begin, end] is written through: positioned data where the file already
    // covers the window, else a sequential write cache (see below) that keeps it free of holes.
    virtual std::shared_ptr<MemoryMappedData> CreateWindow(std::uint64_t begin, std::uint64_t end,
                                                           std::uint64_t waitSeconds) = 0;
    // The same file opened again with its own descriptor, restricted to [begin, end] and
    // positioned at begin. Clones have their own FileSizeMonitor.
    virtual std::shared_ptr<SharedFile> Clone(std::uint64_t begin, std::uint64_t end) = 0;
    virtual std::shared_ptr<SharedFile> Clone();
    // Pushes written data to the device.
    virtual void Flush() = 0;

    // Whether the file opened is still the one at its path: false when it was removed, or
    // something else was put in its place, since the open.
    virtual bool StillAtItsPath() { return true; }
    // The ranges [first, last] of the file, inclusive, that have no data on the volume and read
    // as zeros. Nothing when the volume cannot tell.
    struct Range {
        std::uint64_t first;
        std::uint64_t last;
    };
    virtual std::vector<Range> Holes() { return {}; }

    // A write cache of [begin, end] that keeps the file free of holes: its Flush waits (at most
    // waitSeconds; 0 means not at all) until every byte before begin has been written.
    std::shared_ptr<SequentialWriteCache> CreateSequentialWriteCache(std::uint64_t begin,
                                                                     std::uint64_t end,
                                                                     std::uint64_t waitSeconds);

    const std::shared_ptr<OperationContext>& GetContext() const { return context_; }
    const std::shared_ptr<FileSizeMonitor>& GetMonitor() const { return monitor_; }

protected:
    // Null when the file was opened without the file system's lock.
    std::shared_ptr<OperationContext> context_;
    std::shared_ptr<FileSizeMonitor> monitor_;
};

}  // namespace qrn::file
