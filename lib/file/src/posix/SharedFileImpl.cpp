#include "posix/SharedFileImpl.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/common/Path.h"
#include "qrn/file/Exception.h"
#include "qrn/file/OperationContext.h"

#include "PathRules.h"
#include "posix/Error.h"
#include "posix/MemoryMappedDataImpl.h"
#include "posix/PositionedDataImpl.h"

namespace qrn::file::posix {

namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

int FlagsOf(OpenType type) {
    switch (type) {
        case OpenType::OpenOrCreate:
            return O_RDWR | O_CREAT;
        case OpenType::CreateNew:
            return O_RDWR | O_CREAT | O_EXCL;
        case OpenType::OpenExisting:
            return O_RDWR;
    }
    throw std::invalid_argument("SharedFileImpl: unknown open type");
}

}  // namespace

SharedFileImpl::SharedFileImpl(const Filesystem& filesystem, const std::string& root,
                               const std::string& relative, OpenType type,
                               std::shared_ptr<OperationContext> context, std::uint64_t lower,
                               std::uint64_t upper)
    : SharedFile(std::move(context), lower, upper) {
    CheckBounds(lower, upper);
    if (!filesystem.Exists(root)) throw NotFoundException();
    // The relative part names a file below the root; it comes from downloaded manifests.
    if (!IsContainedRelativePath(relative)) throw BadPathException();
    path_ = Path::Join(root, relative);
    const int flags = FlagsOf(type);
    // Folders are made only when the file cannot be opened without them: most files of a
    // package go into folders that exist already.
    if (!TryOpen(flags) && errno == ENOENT && type != OpenType::OpenExisting) {
        filesystem.AddDirectories(Path::Parent(path_));
        TryOpen(flags);
    }
    if (descriptor_ < 0) Error::ThrowLastError();
    SetPointer(lower_);
}

SharedFileImpl::SharedFileImpl(const std::string& absolutePath,
                               std::shared_ptr<OperationContext> context, std::uint64_t lower,
                               std::uint64_t upper)
    : SharedFile(std::move(context), lower, upper), path_(absolutePath) {
    CheckBounds(lower, upper);
    Open(O_RDWR);
}

bool SharedFileImpl::TryOpen(int flags) {
    // Not inherited by the commands the file system runs.
    descriptor_ = open(path_.c_str(), flags | O_CLOEXEC, 0644);
    return descriptor_ >= 0;
}

void SharedFileImpl::Open(int flags) {
    if (!TryOpen(flags)) Error::ThrowLastError();
    SetPointer(lower_);
}

SharedFileImpl::~SharedFileImpl() {
    OperationLock lock(context_);
    if (descriptor_ >= 0) close(descriptor_);
}

std::uint64_t SharedFileImpl::GetPointer() {
    const off_t offset = lseek(descriptor_, 0, SEEK_CUR);
    if (offset < 0) Error::ThrowLastError();
    return static_cast<std::uint64_t>(offset);
}

void SharedFileImpl::SetPointer(std::uint64_t position) {
    CheckBounds(position, position);
    if (position > kMaxOffset) {
        throw std::domain_error("SharedFileImpl::SetPointer: pos not representable as off_t");
    }
    if (lseek(descriptor_, static_cast<off_t>(position), SEEK_SET) < 0) Error::ThrowLastError();
}

std::size_t SharedFileImpl::Read(Block& block, std::size_t count) {
    const std::size_t m = std::min(count, kBlockSize);
    OperationLock lock(context_);
    if (m == 0) return 0;
    const std::uint64_t position = GetPointer();
    CheckRange(position, position + m - 1);
    ssize_t got;
    do {
        got = read(descriptor_, block.data(), m);
    } while (got < 0 && errno == EINTR);
    if (got < 0) Error::ThrowLastError();
    return static_cast<std::size_t>(got);
}

std::size_t SharedFileImpl::Write(const void* bytes, std::size_t count) {
    OperationLock lock(context_);
    if (count == 0) return 0;
    const std::uint64_t position = GetPointer();
    CheckRange(position, position + count - 1);
    // A short write is continued, so that a full disk or a size limit surfaces as its error
    // instead of a silently short count.
    const auto* next = static_cast<const char*>(bytes);
    std::size_t written = 0;
    while (written < count) {
        const ssize_t n = write(descriptor_, next + written, count - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            Error::ThrowLastError();
        }
        if (n == 0) break;
        written += static_cast<std::size_t>(n);
    }
    return written;
}

std::uint64_t SharedFileImpl::Size() {
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) Error::ThrowLastError();
    return static_cast<std::uint64_t>(status.st_size);
}

bool SharedFileImpl::Allocate(std::uint64_t size) {
    OperationLock lock(context_);
    if (Size() != 0) return false;
    if (size == 0) return true;
    CheckBounds(0, size - 1);
    if (size > kMaxOffset) throw InsufficientSpaceException();
    const auto length = static_cast<off_t>(size);
    // Reserving is best effort: the length below is what the callers rely on.
    if (fallocate(descriptor_, 0, 0, length) != 0) {
        posix_fallocate(descriptor_, 0, length);
    }
    int result;
    do {
        result = ftruncate(descriptor_, length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) Error::ThrowLastError();
    return true;
}

bool SharedFileImpl::ToggleMask(mode_t mask, bool set) {
    struct stat status {};
    if (fstat(descriptor_, &status) != 0) return false;
    const mode_t mode = set ? (status.st_mode | mask) : (status.st_mode & ~mask);
    return fchmod(descriptor_, mode & 07777) == 0;
}

bool SharedFileImpl::AllowExecute() { return ToggleMask(0111, true); }

bool SharedFileImpl::DenyExecute() { return ToggleMask(0111, false); }

std::shared_ptr<MemoryMappedData> SharedFileImpl::CreateMemoryMap(std::uint64_t begin,
                                                                  std::uint64_t end) {
    CheckRange(begin, end);
    if (end >= Size()) throw InvalidMapException();
    return std::make_shared<MemoryMappedDataImpl>(descriptor_, context_, begin, end);
}

std::shared_ptr<MemoryMappedData> SharedFileImpl::CreatePositionedData(std::uint64_t begin,
                                                                       std::uint64_t end) {
    CheckRange(begin, end);
    if (end >= Size()) throw InvalidMapException();
    return std::make_shared<PositionedDataImpl>(descriptor_, context_, begin, end);
}

std::shared_ptr<SharedFile> SharedFileImpl::Clone(std::uint64_t begin, std::uint64_t end) {
    return std::make_shared<SharedFileImpl>(path_, context_, begin, end);
}

void SharedFileImpl::Flush() {
    if (fsync(descriptor_) != 0) Error::ThrowLastError();
}

}  // namespace qrn::file::posix
