#include "qrn/file/SequentialWriteCache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "qrn/file/Exception.h"
#include "qrn/file/SharedFile.h"

#include "FileSizeMonitor.h"
#include "OperationContext.h"

namespace qrn::file {

namespace {

std::size_t WindowLength(std::uint64_t begin, std::uint64_t end) {
    BoundedData::CheckRangeLength(begin, end);
    const std::uint64_t length = end - begin + 1;
    if (length > std::vector<std::uint8_t>().max_size()) throw std::bad_alloc();
    return static_cast<std::size_t>(length);
}

// Keeps the deadline arithmetic of huge limits from overflowing (about 136 years).
constexpr std::uint64_t kMaxWaitSeconds = 1ull << 32;

}  // namespace

SequentialWriteCache::SequentialWriteCache(std::shared_ptr<SharedFile> clone,
                                           std::shared_ptr<OperationContext> context,
                                           std::shared_ptr<FileSizeMonitor> monitor,
                                           std::uint64_t begin, std::uint64_t end,
                                           std::uint64_t waitSeconds)
    : MemoryMappedData(begin, end),
      clone_(std::move(clone)),
      context_(std::move(context)),
      monitor_(std::move(monitor)),
      waitSeconds_(waitSeconds) {
    CheckRange(begin, end);
    if (!monitor_) {
        throw std::invalid_argument("SequentialWriteCache constructor received null monitor");
    }
    if (!clone_) throw std::invalid_argument("SequentialWriteCache constructor received null file");
    length_ = WindowLength(begin, end);
}

void SequentialWriteCache::Grow(std::size_t size) {
    if (size <= buffer_.size()) return;
    // Doubling keeps appends cheap; the window caps it, so a cache never holds more than its
    // chunk, and only as much of it as has arrived.
    if (size > buffer_.capacity()) {
        buffer_.reserve(std::min(length_, std::max(size, 2 * buffer_.capacity())));
    }
    buffer_.resize(size, 0);
}

SequentialWriteCache::~SequentialWriteCache() = default;

std::uint64_t SequentialWriteCache::GetPointer() { return lower_ + position_; }

void SequentialWriteCache::SetPointer(std::uint64_t position) {
    CheckBounds(position, position);
    position_ = position - lower_;
}

const std::uint8_t* SequentialWriteCache::Read(std::size_t count) {
    FetchIfNeeded();
    if (count == 0) return nullptr;
    CheckRange(lower_ + position_, lower_ + position_ + count - 1);
    Grow(static_cast<std::size_t>(position_) + count);
    const std::uint8_t* address = buffer_.data() + position_;
    position_ += count;
    return address;
}

std::size_t SequentialWriteCache::Read(Block& block, std::size_t count) {
    if (count == 0) return 0;
    const std::size_t m = std::min(count, kBlockSize);
    const std::uint8_t* address = Read(m);
    if (!address) return 0;
    std::memcpy(block.data(), address, m);
    return m;
}

std::size_t SequentialWriteCache::Write(const void* bytes, std::size_t count) {
    FetchIfNeeded();
    if (count == 0) return 0;
    CheckRange(lower_ + position_, lower_ + position_ + count - 1);
    Grow(static_cast<std::size_t>(position_) + count);
    std::memcpy(buffer_.data() + position_, bytes, count);
    position_ += count;
    return count;
}

const std::uint8_t* SequentialWriteCache::ReadAll() {
    FetchIfNeeded();
    Grow(length_);
    return buffer_.data();
}

void SequentialWriteCache::ProcessAll(const ProcessFunction& f) {
    FetchIfNeeded();
    Grow(length_);
    f(buffer_.data(), buffer_.size());
}

void SequentialWriteCache::FetchIfNeeded() {
    if (!fetched_) Fetch();
}

void SequentialWriteCache::Fetch() {
    if (lower_ >= clone_->Size()) {
        // Wholly beyond the end of the file: nothing to load, the buffer stays zero.
        fetched_ = true;
        return;
    }
    const std::uint64_t saved = clone_->GetPointer();
    try {
        clone_->SetPointer(lower_);
        std::size_t filled = 0;
        Block block;
        while (filled < length_) {
            const std::size_t wanted = std::min(length_ - filled, kBlockSize);
            const std::size_t got = clone_->Read(block, wanted);
            if (got == 0) break;
            Grow(filled + got);
            std::memcpy(buffer_.data() + filled, block.data(), got);
            filled += got;
        }
        fetched_ = true;
        clone_->SetPointer(saved);
    } catch (...) {
        clone_->SetPointer(saved);
        throw;
    }
}

void SequentialWriteCache::Flush() {
    if (waitSeconds_ != 0) {
        // Past the limit the predecessor is taken as lost and the window is written anyway.
        const auto limit = std::chrono::seconds(std::min(waitSeconds_, kMaxWaitSeconds));
        monitor_->WaitForProjectedFileSize(
            lower_, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    OperationLock lock(context_);
    clone_->SetPointer(lower_);
    if (clone_->Write(buffer_.data(), buffer_.size()) != buffer_.size()) {
        throw UnknownException();
    }
    // The part that never arrived is written as zeros without holding it in memory.
    static const std::array<std::uint8_t, 64 * 1024> kZeros{};
    for (std::size_t at = buffer_.size(); at < length_;) {
        const std::size_t n = std::min(kZeros.size(), length_ - at);
        if (clone_->Write(kZeros.data(), n) != n) throw UnknownException();
        at += n;
    }
    monitor_->UpdateProjectedFileSize(upper_ + 1);
}

}  // namespace qrn::file
