#include "posix/SharedFileImpl.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/common/Path.h"
#include "qrn/file/Exception.h"
#include "qrn/file/SequentialWriteCache.h"

#include "OperationContext.h"
#include "PathRules.h"
#include "posix/Beneath.h"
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

SharedFileImpl::SharedFileImpl(const Filesystem&, const std::string& root,
                               const std::string& relative, OpenType type,
                               std::shared_ptr<OperationContext> context, std::uint64_t lower,
                               std::uint64_t upper, mode_t createMode)
    : SharedFile(std::move(context), lower, upper) {
    CheckBounds(lower, upper);
    // The relative part names a file below the root; it comes from downloaded manifests, and
    // whatever already lies below the root must not lead the file elsewhere.
    if (!IsContainedRelativePath(relative)) {
        throw BadPathException("the path " + relative + " leaves " + root);
    }
    const std::vector<std::string> elements = RelativeElements(relative);
    path_ = Path::Join(root, relative);
    root_ = root;
    elements_ = elements;
    // A held destination is opened once for all its files.
    const std::shared_ptr<const GatedDescriptor> held = HeldFolder(root);
    const Descriptor own = held ? Descriptor() : OpenFolder(root);
    {
        // A transfer's files are created side by side below its folder.
        std::optional<Gate::Pass> pass;
        if (held && type != OpenType::OpenExisting) pass.emplace(held->GetGate());
        // Folders are made only when the file cannot be opened without them.
        // A pipe or a device planted at a package path neither blocks the open nor becomes
        // the controlling terminal; the type is checked before any use.
        *descriptor_ =
            OpenBeneath(held ? *held : own, root, elements, FlagsOf(type) | O_NONBLOCK | O_NOCTTY,
                        createMode, type != OpenType::OpenExisting);
    }
    struct stat status {};
    if (fstat(descriptor_->Get(), &status) != 0) Error::ThrowLastError("cannot open " + path_);
    if (!S_ISREG(status.st_mode)) {
        throw BadPathException("cannot write " + path_ + ": not a regular file");
    }
    // A regular file's IO never waits anyway; the flag goes so that nothing depends on it.
    fcntl(descriptor_->Get(), F_SETFL, fcntl(descriptor_->Get(), F_GETFL) & ~O_NONBLOCK);
    openedSize_ = static_cast<std::uint64_t>(status.st_size);
    SawLength(*openedSize_);
    SetPointer(lower_);
}

SharedFileImpl::SharedFileImpl(const SharedFileImpl& original,
                               std::shared_ptr<OperationContext> context, std::uint64_t lower,
                               std::uint64_t upper)
    : SharedFile(std::move(context), lower, upper),
      path_(original.path_),
      root_(original.root_),
      elements_(original.elements_) {
    CheckBounds(lower, upper);
    // The same file again, with a position of its own, found through the open descriptor: the
    // path may meanwhile lead elsewhere.
    const std::string self = "/proc/self/fd/" + std::to_string(original.descriptor_->Get());
    descriptor_->Reset(open(self.c_str(), O_RDWR | O_CLOEXEC));
    if (!descriptor_->Valid()) Error::ThrowLastError("cannot open " + path_ + " again");
    SetPointer(lower_);
}

SharedFileImpl::~SharedFileImpl() {
    OperationLock lock(context_);
    descriptor_.reset();
}

std::uint64_t SharedFileImpl::GetPointer() { return position_; }

void SharedFileImpl::SetPointer(std::uint64_t position) {
    CheckBounds(position, position);
    if (position > kMaxOffset) {
        throw std::domain_error("SharedFileImpl::SetPointer: pos not representable as off_t");
    }
    position_ = position;
}

std::size_t SharedFileImpl::Read(Block& block, std::size_t count) {
    const std::size_t m = std::min(count, kBlockSize);
    OperationLock lock(context_);
    if (m == 0) return 0;
    CheckRange(position_, position_ + m - 1);
    ssize_t got;
    do {
        got = pread(descriptor_->Get(), block.data(), m, static_cast<off_t>(position_));
    } while (got < 0 && errno == EINTR);
    if (got < 0) Error::ThrowLastError();
    position_ += static_cast<std::uint64_t>(got);
    return static_cast<std::size_t>(got);
}

std::size_t SharedFileImpl::Write(const void* bytes, std::size_t count) {
    OperationLock lock(context_);
    if (count == 0) return 0;
    CheckRange(position_, position_ + count - 1);
    // A short write is continued, so that a full disk or a size limit surfaces as its error
    // instead of a silently short count. What was written counts also then.
    const auto* next = static_cast<const char*>(bytes);
    std::size_t written = 0;
    while (written < count) {
        const ssize_t n = pwrite(descriptor_->Get(), next + written, count - written,
                                 static_cast<off_t>(position_ + written));
        if (n < 0) {
            if (errno == EINTR) continue;
            position_ += written;
            Error::ThrowLastError();
        }
        if (n == 0) break;
        written += static_cast<std::size_t>(n);
    }
    position_ += written;
    return written;
}

bool SharedFileImpl::StillAtItsPath() {
    struct stat opened {};
    if (fstat(descriptor_->Get(), &opened) != 0 || opened.st_nlink == 0) return false;
    if (root_.empty()) return true;
    try {
        // Looked up afresh: a held folder removed meanwhile still resolves below itself.
        const Descriptor folder = OpenFolder(root_);
        const Descriptor found = OpenBeneath(folder, root_, elements_, O_RDONLY, 0, false);
        struct stat current {};
        return fstat(found.Get(), &current) == 0 && current.st_dev == opened.st_dev &&
               current.st_ino == opened.st_ino;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<SharedFile::Range> SharedFileImpl::Holes() {
    std::vector<Range> holes;
    const int fd = descriptor_->Get();
    const off_t size = static_cast<off_t>(Size());
    off_t offset = 0;
    while (offset < size) {
        const off_t hole = lseek(fd, offset, SEEK_HOLE);
        // A volume without hole queries answers the end of the file, or fails: no holes known.
        if (hole < 0 || hole >= size) break;
        off_t data = lseek(fd, hole, SEEK_DATA);
        if (data < 0 || data > size) data = size;
        holes.push_back(Range{static_cast<std::uint64_t>(hole),
                              static_cast<std::uint64_t>(data) - 1});
        offset = data;
    }
    return holes;
}

std::uint64_t SharedFileImpl::Size() {
    struct stat status {};
    if (fstat(descriptor_->Get(), &status) != 0) Error::ThrowLastError();
    const auto length = static_cast<std::uint64_t>(status.st_size);
    SawLength(length);
    return length;
}

void SharedFileImpl::SawLength(std::uint64_t length) {
    std::uint64_t known = knownLength_.load(std::memory_order_relaxed);
    while (known < length &&
           !knownLength_.compare_exchange_weak(known, length, std::memory_order_relaxed)) {
    }
}

bool SharedFileImpl::Allocate(std::uint64_t size) {
    OperationLock lock(context_);
    if (Size() != 0) return false;
    if (size == 0) return true;
    CheckBounds(0, size - 1);
    if (size > kMaxOffset) throw InsufficientSpaceException();
    const auto length = static_cast<off_t>(size);
    const int fd = descriptor_->Get();
    // Reserving is best effort where the file system cannot, but a volume that is too small
    // is told as such and left as it was: setting the length anyway would let the writes fill
    // it to the last byte and fail there.
    int error = fallocate(fd, 0, 0, length) == 0 ? 0 : errno;
    if (error == EOPNOTSUPP || error == ENOSYS) error = posix_fallocate(fd, 0, length);
    if (error == ENOSPC || error == EDQUOT || error == EFBIG) {
        int shrunk;
        do {
            shrunk = ftruncate(fd, 0);  // gives back what a partial reservation took
        } while (shrunk != 0 && errno == EINTR);
        throw InsufficientSpaceException("not enough space for the " + std::to_string(size) +
                                         " bytes of " + path_);
    }
    // A reservation that succeeded has set the length already.
    if (error == 0) {
        SawLength(size);
        return true;
    }
    int result;
    do {
        result = ftruncate(descriptor_->Get(), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) Error::ThrowLastError();
    SawLength(size);
    return true;
}

bool SharedFileImpl::Lengthen(std::uint64_t size) {
    OperationLock lock(context_);
    if (Size() != 0) return false;
    if (size == 0) return true;
    CheckBounds(0, size - 1);
    if (size > kMaxOffset) throw InsufficientSpaceException();
    int result;
    do {
        result = ftruncate(descriptor_->Get(), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    // A length past the process's file size limit is a lack of space, as with Allocate.
    if (result != 0 && errno == EFBIG) {
        throw InsufficientSpaceException("not enough space for the " + std::to_string(size) +
                                         " bytes of " + path_);
    }
    if (result != 0) Error::ThrowLastError();
    SawLength(size);
    return true;
}

bool SharedFileImpl::ToggleMask(mode_t mask, bool set) {
    struct stat status {};
    if (fstat(descriptor_->Get(), &status) != 0) return false;
    const mode_t mode = set ? (status.st_mode | mask) : (status.st_mode & ~mask);
    return fchmod(descriptor_->Get(), mode & 07777) == 0;
}

bool SharedFileImpl::AllowExecute() { return ToggleMask(0111, true); }

bool SharedFileImpl::DenyExecute() { return ToggleMask(0111, false); }

std::shared_ptr<MemoryMappedData> SharedFileImpl::CreateMemoryMap(std::uint64_t begin,
                                                                  std::uint64_t end) {
    CheckRange(begin, end);
    if (end >= Size()) throw InvalidMapException();
    return std::make_shared<MemoryMappedDataImpl>(descriptor_->Get(), context_, begin, end);
}

std::shared_ptr<MemoryMappedData> SharedFileImpl::CreatePositionedData(std::uint64_t begin,
                                                                       std::uint64_t end) {
    CheckRange(begin, end);
    if (end >= Size()) throw InvalidMapException();
    return std::make_shared<PositionedDataImpl>(descriptor_, context_, begin, end);
}

std::shared_ptr<MemoryMappedData> SharedFileImpl::CreateWindow(std::uint64_t begin,
                                                               std::uint64_t end,
                                                               std::uint64_t waitSeconds) {
    CheckRange(begin, end);
    if (end < knownLength_.load(std::memory_order_relaxed) || end < Size())
        return std::make_shared<PositionedDataImpl>(descriptor_, context_, begin, end);
    return CreateSequentialWriteCache(begin, end, waitSeconds);
}

std::uint64_t SharedFileImpl::OpenedSize() { return openedSize_ ? *openedSize_ : Size(); }

std::shared_ptr<SharedFile> SharedFileImpl::Clone(std::uint64_t begin, std::uint64_t end) {
    return std::make_shared<SharedFileImpl>(*this, context_, begin, end);
}

void SharedFileImpl::Flush() {
    if (fsync(descriptor_->Get()) != 0) Error::ThrowLastError();
}

}  // namespace qrn::file::posix
