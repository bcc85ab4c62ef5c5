/*
 * Maps a byte range of a file into memory, shared and writable, and serves reads and writes from
 * its pages. A map must start on a page boundary, so the constructor begins at the page holding
 * the first byte, and later accesses add that offset back. Both Reads and Write advance one
 * position, counted from the lower bound; ReadAll, ProcessAll and Fetch work on the whole window
 * and leave it alone.
 */
#include "posix/MemoryMappedDataImpl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "qrn/file/Exception.h"

#include "OperationContext.h"
#include "posix/Error.h"
#include "posix/SigBusHandler.h"

namespace qrn::file::posix {

MemoryMappedDataImpl::MemoryMappedDataImpl(int descriptor,
                                           std::shared_ptr<OperationContext> context,
                                           std::uint64_t begin, std::uint64_t end)
    : MemoryMappedData(begin, end), context_(std::move(context)) {
    CheckRange(begin, end);
    const std::uint64_t page = PageSize();
    // mmap takes only page-aligned file offsets. With 4096-byte pages, begin 5000 and end 9999
    // give pageOffset_ 904, mapStart 4096 and a length of 5904, as end is inclusive.
    pageOffset_ = begin % page;
    const std::uint64_t mapStart = begin - pageOffset_;
    CheckRangeLength(mapStart, end);
    const std::uint64_t length = end - mapStart + 1;
    if (length > std::numeric_limits<std::size_t>::max() ||
        mapStart > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw std::bad_alloc();
    }
    // Writing through a shared map needs a descriptor open for both reading and writing. The map
    // outlives the descriptor, so none is kept here.
    void* address = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                         MAP_SHARED, descriptor, static_cast<off_t>(mapStart));
    if (address == MAP_FAILED) Error::ThrowLastError();
    mapping_ = static_cast<std::uint8_t*>(address);
    mappedLength_ = static_cast<std::size_t>(length);
}

MemoryMappedDataImpl::~MemoryMappedDataImpl() {
    if (mapping_) munmap(mapping_, mappedLength_);
}

std::uint64_t MemoryMappedDataImpl::PageSize() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page < 1) Error::ThrowLastError();
    return static_cast<std::uint64_t>(page);
}

std::uint64_t MemoryMappedDataImpl::GetPointer() { return lower_ + position_; }

void MemoryMappedDataImpl::SetPointer(std::uint64_t position) {
    CheckBounds(position, position);
    position_ = position - lower_;
}

// Hands out a pointer into the map without copying; it is valid only until this object unmaps. A
// count of 0 gives null, which the block Read turns into 0.
const std::uint8_t* MemoryMappedDataImpl::Read(std::size_t count) {
    if (count == 0) return nullptr;
    CheckRange(lower_ + position_, lower_ + position_ + count - 1);
    const std::uint8_t* address = WindowStart() + position_;
    position_ += count;
    return address;
}

std::size_t MemoryMappedDataImpl::Read(Block& block, std::size_t count) {
    const std::size_t m = std::min(count, kBlockSize);
    const std::uint8_t* address = Read(m);
    if (!address) return 0;
    std::uint8_t* target = block.data();
    SigBusHandler handler;
    // Only a plain copy runs under the handler, because the jump out of a fault runs no
    // destructors.
    handler.ExecuteVoid<InvalidMapException>([=] { std::memcpy(target, address, m); });
    return m;
}

std::size_t MemoryMappedDataImpl::Write(const void* bytes, std::size_t count) {
    if (count == 0) return 0;
    CheckRange(lower_ + position_, lower_ + position_ + count - 1);
    std::uint8_t* target = WindowStart() + position_;
    SigBusHandler handler;
    handler.ExecuteVoid<InvalidMapException>([=] { std::memcpy(target, bytes, count); });
    position_ += count;
    return count;
}

const std::uint8_t* MemoryMappedDataImpl::ReadAll() { return WindowStart(); }

void MemoryMappedDataImpl::ProcessAll(const ProcessFunction& f) {
    const std::uint8_t* start = WindowStart();
    const std::size_t length = static_cast<std::size_t>(upper_ - lower_ + 1);
    SigBusHandler handler;
    handler.ExecuteVoid<InvalidMapException>([&] { f(start, length); });
}

void MemoryMappedDataImpl::Fetch() {
    OperationLock lock(context_);
    const std::uint64_t page = PageSize();
    const std::uint64_t length = upper_ - lower_ + 1;
    const volatile std::uint8_t* start = WindowStart();
    std::uint8_t dummy = 0;
    SigBusHandler handler;
    // Touching one byte per page makes every page resident; the volatile reads and the
    // combined result keep the loop from being optimised away.
    handler.ExecuteVoid<InvalidMapException>([&] {
        // With 4096-byte pages, a window from 8000 to 8200 has 201 bytes: the loop touches byte
        // 8000 alone, and the next page is reached by the read after it.
        for (std::uint64_t offset = 0; offset < length; offset += page) {
            dummy &= start[offset];
        }
        // A window that starts inside a page may end on a page the steps did not reach.
        dummy &= start[length - 1];
    });
    if (dummy != 0) {
        throw std::logic_error(
            "MemoryMapDataImpl::Fetch: actual logic error, dummy result must be zero");
    }
}

void MemoryMappedDataImpl::Flush() {
    if (!mapping_) return;
    OperationLock lock(context_);
    // msync wants a page-aligned address, hence the map's start and not the window's.
    if (msync(mapping_, mappedLength_, MS_SYNC) != 0) Error::ThrowLastError();
}

}  // namespace qrn::file::posix
