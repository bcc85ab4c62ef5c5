/*
 * Reads and writes a byte range of a file at explicit offsets, without using the descriptor's own
 * file position. Block reads, writes and ProcessPieces go through pread and pwrite; ProcessAll and
 * the calls that hand out pointers go through a map of the whole range, built on first use and
 * then kept. Reads and writes that move along the window share position_, an absolute file offset.
 */
#include "posix/PositionedDataImpl.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "qrn/file/Exception.h"

#include "OperationContext.h"
#include "posix/Error.h"
#include "posix/MemoryMappedDataImpl.h"

namespace qrn::file::posix {

namespace {

// With the window's end held to this limit, every offset inside it fits off_t, so the casts below
// lose nothing.
constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

PositionedDataImpl::PositionedDataImpl(std::shared_ptr<const GatedDescriptor> descriptor,
                                       std::shared_ptr<OperationContext> context,
                                       std::uint64_t begin, std::uint64_t end)
    : MemoryMappedData(begin, end),
      file_(std::move(descriptor)),
      position_(begin),
      context_(std::move(context)) {
    CheckRange(begin, end);
    if (end > kMaxOffset) throw std::bad_alloc();
    if (!file_ || !file_->Valid()) throw std::invalid_argument("PositionedDataImpl: no file");
    // The plain number stays usable because file_ shares ownership of the descriptor for as long
    // as this window lives.
    descriptor_ = file_->Get();
}

// The map goes first; the descriptor closes with its last owner.
PositionedDataImpl::~PositionedDataImpl() { view_.reset(); }

std::uint64_t PositionedDataImpl::GetPointer() { return position_; }

void PositionedDataImpl::SetPointer(std::uint64_t position) {
    CheckBounds(position, position);
    position_ = position;
}

std::size_t PositionedDataImpl::Read(Block& block, std::size_t count) {
    const std::size_t m = std::min(count, kBlockSize);
    if (m == 0) return 0;
    CheckRange(position_, position_ + m - 1);
    ssize_t got;
    do {
        got = pread(descriptor_, block.data(), m, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) Error::ThrowLastError();
    // A read may be short: the position follows the bytes received, and at the end of the file it
    // stays put.
    position_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

std::size_t PositionedDataImpl::Write(const void* bytes, std::size_t count) {
    if (count == 0) return 0;
    CheckRange(position_, position_ + count - 1);
    // A short write is continued, so that a full disk surfaces as its error.
    const auto* next = static_cast<const char*>(bytes);
    std::size_t written = 0;
    const Gate::Pass pass(file_->GetGate());
    while (written < count) {
        const ssize_t n = pwrite(descriptor_, next + written, count - written,
                                 static_cast<off_t>(position_ + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            Error::ThrowLastError();
        }
        if (n == 0) break;
        written += static_cast<std::size_t>(n);
    }
    position_ += written;
    return written;
}

MemoryMappedDataImpl& PositionedDataImpl::View() {
    if (!view_) {
        view_ = std::make_unique<MemoryMappedDataImpl>(descriptor_, context_, lower_, upper_);
    }
    return *view_;
}

const std::uint8_t* PositionedDataImpl::Read(std::size_t count) {
    if (count == 0) return nullptr;
    CheckRange(position_, position_ + count - 1);
    MemoryMappedDataImpl& view = View();
    // The view keeps a position of its own, which block reads and writes here do not move, so it
    // is set anew each time.
    view.SetPointer(position_);
    const std::uint8_t* address = view.Read(count);
    position_ += count;
    return address;
}

const std::uint8_t* PositionedDataImpl::ReadAll() { return View().ReadAll(); }

void PositionedDataImpl::ProcessAll(const ProcessFunction& f) { View().ProcessAll(f); }

void PositionedDataImpl::ProcessPieces(const ProcessFunction& f) {
    // One buffer per thread, small enough to stay in the processor's cache.
    constexpr std::size_t kPiece = 256 * 1024;
    // f gets the thread's one buffer: the next piece overwrites it, and so would a nested call
    // from f, so f must copy what it wants to keep.
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kPiece]);
    for (std::uint64_t offset = lower_; offset <= upper_;) {
        // A window of 600000 bytes comes as 262144, 262144 and 75712 when no read is short; a
        // short one just adds a round.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, upper_ - offset + 1));
        ssize_t got;
        do {
            got = pread(descriptor_, buffer.get(), want, static_cast<off_t>(offset));
        } while (got < 0 && errno == EINTR);
        if (got < 0) Error::ThrowLastError();
        // The file ended inside the window: it shrank under us.
        if (got == 0) throw InvalidMapException();
        f(buffer.get(), static_cast<std::size_t>(got));
        offset += static_cast<std::uint64_t>(got);
    }
}

void PositionedDataImpl::Flush() {
    OperationLock lock(context_);
    // Covers the whole file, not just this window, and may leave out metadata such as timestamps.
    if (fdatasync(descriptor_) != 0) Error::ThrowLastError();
}

}  // namespace qrn::file::posix
