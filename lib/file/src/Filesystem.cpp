#include "qrn/file/Filesystem.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <boost/filesystem/operations.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/common/Path.h"

#include "FilesystemTranslate.h"
#include "OperationContext.h"
#include "PathRules.h"
#include "posix/Beneath.h"
#include "posix/Error.h"
#include "posix/FolderLock.h"

namespace qrn::file {

namespace fs = boost::filesystem;

namespace {

// Throws through ProcessBoostErrorCode when the code holds an error.
void Check(const Filesystem& filesystem, const boost::system::error_code& code) {
    if (code) {
        filesystem.ProcessBoostErrorCode(code);
        throw UnknownException();
    }
}

}  // namespace

Filesystem::Filesystem() : context_(OperationContext::Create()) {}

Filesystem::~Filesystem() = default;

void Filesystem::ProcessBoostErrorCode(const boost::system::error_code& code) const {
    const boost::system::error_condition condition = code.default_error_condition();
    if (condition.value() == 0) return;
    if (condition.category() != boost::system::generic_category()) throw UnknownException();
    switch (condition.value()) {
        case EPERM:
        case EACCES:
        case EROFS:
            throw InaccessibleException();
        case ENOENT:
        case ENXIO:
        case ENODEV:
            throw NotFoundException();
        case ENOMEM:
            throw std::bad_alloc();
        case EBUSY:
        case EEXIST:
        case ETXTBSY:
        case ENOTEMPTY:
            throw InUseException();
        case ENOTDIR:
        case EINVAL:
        case ENAMETOOLONG:
        case EOPNOTSUPP:
            throw BadPathException();
        case EFBIG:
        case ENOSPC:
            throw InsufficientSpaceException();
        default:
            throw UnknownException();
    }
}

std::shared_ptr<void> Filesystem::HoldFolder(const std::string& root) const {
    return posix::HoldFolder(root);
}

std::shared_ptr<void> Filesystem::LockFolder(const std::string& root) const {
    return posix::LockFolder(root);
}

bool Filesystem::DeleteSharedFile(const std::string& root, const std::string& relative,
                                  bool lock) const {
    if (!IsContainedRelativePath(relative)) {
        throw BadPathException("the path " + relative + " leaves " + root);
    }
    const std::vector<std::string> elements = posix::RelativeElements(relative);
    OperationLock guard(lock ? context_.get() : nullptr);
    // Folder by folder from the root, so that a link planted below it cannot turn the delete
    // (or the pruning of emptied folders) to files elsewhere.
    std::shared_ptr<const posix::Descriptor> held;
    posix::Descriptor own;
    try {
        held = posix::HeldFolder(root);
        if (!held) own = posix::OpenFolder(root);
    } catch (const NotFoundException&) {
        return false;
    }
    return posix::DeleteBeneath(held ? *held : own, root, elements, true);
}

bool Filesystem::CopyFileBeneath(const std::string& sourceRoot, const std::string& destRoot,
                                 const std::string& relative, bool lock) const {
    if (!IsContainedRelativePath(relative)) {
        throw BadPathException("the path " + relative + " leaves " + sourceRoot);
    }
    const std::vector<std::string> elements = posix::RelativeElements(relative);
    posix::Descriptor source;
    try {
        const posix::Descriptor folder = posix::OpenFolder(sourceRoot);
        // A pipe or a device neither blocks the open nor becomes the controlling terminal.
        source = posix::OpenBeneath(folder, sourceRoot, elements, O_RDONLY | O_NONBLOCK | O_NOCTTY,
                                    0, false);
    } catch (const NotFoundException&) {
        return false;
    }
    const std::string sourcePath = Path::Join(sourceRoot, relative);
    struct stat status {};
    if (fstat(source.Get(), &status) != 0) {
        posix::Error::ThrowLastError("cannot open " + sourcePath);
    }
    if (!S_ISREG(status.st_mode)) {
        throw BadPathException("cannot copy " + sourcePath + ": not a regular file");
    }

    OperationLock guard(lock ? context_.get() : nullptr);
    const std::shared_ptr<const posix::Descriptor> held = posix::HeldFolder(destRoot);
    const posix::Descriptor own = held ? posix::Descriptor() : posix::OpenFolder(destRoot);
    const posix::Descriptor& destFolder = held ? *held : own;
    posix::Descriptor destination;
    try {
        destination = posix::OpenBeneath(destFolder, destRoot, elements,
                                         O_WRONLY | O_CREAT | O_EXCL, status.st_mode & 0777, true);
    } catch (const InUseException&) {
        return false;  // already there, as a file or as anything else: left as it is
    }
    try {
        for (;;) {
            char buffer[64 * 1024];
            const ssize_t got = ::read(source.Get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) posix::Error::ThrowLastError("cannot read " + sourcePath);
            if (got == 0) break;
            for (ssize_t written = 0; written < got;) {
                const ssize_t n = ::write(destination.Get(), buffer + written,
                                          static_cast<std::size_t>(got - written));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0)
                    posix::Error::ThrowLastError("cannot write " + Path::Join(destRoot, relative));
                written += n;
            }
        }
    } catch (...) {
        // No half copy stays behind to pass for the file.
        posix::DeleteBeneath(destFolder, destRoot, elements, false);
        throw;
    }
    return true;
}

bool Filesystem::Exists(const std::string& path) const {
    try {
        boost::system::error_code code;
        const fs::file_status status = fs::status(Path::Absolute(path), code);
        if (code) return false;
        return status.type() != fs::file_not_found && status.type() != fs::status_error;
    } catch (...) {
        return false;
    }
}

bool Filesystem::ExistsNoThrow(const std::string& path) const {
    try {
        return Exists(path);
    } catch (...) {
        return false;
    }
}

std::string Filesystem::GetCanonicalPath(const std::string& path) const {
    return Translate([&] {
        boost::system::error_code code;
        const fs::path canonical = fs::canonical(Path::Sanitize(path), code);
        Check(*this, code);
        return Path::ToString(canonical);
    });
}

bool Filesystem::CanonicalEquals(const std::string& a, const std::string& b) const {
    try {
        return GetCanonicalPath(a) == GetCanonicalPath(b);
    } catch (...) {
        return false;
    }
}

std::uint64_t Filesystem::GetFileSize(const std::string& path) const {
    return Translate([&] {
        boost::system::error_code code;
        const auto size = fs::file_size(Path::Absolute(path), code);
        Check(*this, code);
        return static_cast<std::uint64_t>(size);
    });
}

std::uint64_t Filesystem::GetFileSizeNoThrow(const std::string& path) const {
    try {
        if (!Exists(path)) return 0;
        return GetFileSize(path);
    } catch (...) {
        return 0;
    }
}

std::uint64_t Filesystem::GetAvailableSpace(const std::string& path) const {
    return Translate([&] {
        boost::system::error_code code;
        const fs::space_info info = fs::space(Path::Absolute(path), code);
        Check(*this, code);
        return static_cast<std::uint64_t>(info.available);
    });
}

DirectoryIterator Filesystem::Iterator(const std::string& path) const {
    return Translate([&] { return DirectoryIterator(path); });
}

bool Filesystem::IsEmpty(const std::string& path, bool skipHidden) const {
    for (DirectoryIterator it = Iterator(path); !it.End(); ++it) {
        if (skipHidden && IsHidden(*it)) {
            it.Skip();
            continue;
        }
        return false;
    }
    return true;
}

bool Filesystem::AddDirectoryToPath(const std::string& root, const std::string& relative) const {
    return AddDirectory(Path::Join(root, relative));
}

bool Filesystem::AddDirectory(const std::string& path) const {
    return Translate([&] {
        boost::system::error_code code;
        const bool created = fs::create_directory(Path::Absolute(path), code);
        Check(*this, code);
        return created;
    });
}

bool Filesystem::AddDirectories(const std::string& path) const {
    return Translate([&] {
        boost::system::error_code code;
        const bool created = fs::create_directories(Path::Absolute(path), code);
        Check(*this, code);
        return created;
    });
}

bool Filesystem::Establish(const std::string& path) const {
    if (Exists(path)) return true;
    return AddDirectories(path);
}

bool Filesystem::EstablishNoThrow(const std::string& path) const {
    try {
        return Establish(path);
    } catch (...) {
        return false;
    }
}

void Filesystem::Copy(const std::string& source, const std::string& destination, bool lock) const {
    const std::shared_ptr<OperationContext> context =
        lock ? GetOperationContext(destination) : nullptr;
    OperationLock guard(context);
    Translate([&] {
        boost::system::error_code code;
        // copy_symlinks keeps links as links and, as a side effect of not being "none",
        // copies a folder without its contents.
        fs::copy(Path::Absolute(source), Path::Absolute(destination),
                 fs::copy_options::copy_symlinks, code);
        Check(*this, code);
    });
}

void Filesystem::Symlink(const std::string& target, const std::string& link) const {
    Translate([&] {
        boost::system::error_code code;
        fs::create_symlink(Path::Absolute(target), Path::Absolute(link), code);
        Check(*this, code);
    });
}

bool Filesystem::DeleteFromPath(const std::string& root, const std::string& relative,
                                bool recursive, bool lock) const {
    return Delete(Path::Join(root, relative), recursive, lock);
}

bool Filesystem::Delete(const std::string& path, bool recursive, bool lock) const {
    OperationLock guard(lock ? context_.get() : nullptr);
    return Translate([&] {
        boost::system::error_code code;
        const std::string absolute = Path::Absolute(path);
        bool removed;
        if (recursive) {
            removed = fs::remove_all(absolute, code) > 0;
        } else {
            removed = fs::remove(absolute, code);
        }
        Check(*this, code);
        return removed;
    });
}

std::shared_ptr<OperationContext> Filesystem::GetOperationContext(const std::string&) const {
    return context_;
}

bool Filesystem::StartsLikeProgram(const unsigned char* head, std::size_t count) {
    if (count >= 2 && ((head[0] == '#' && head[1] == '!') || (head[0] == 'M' && head[1] == 'Z'))) {
        return true;
    }
    if (count < 4) return false;
    static const unsigned char kMagics[][4] = {
        {0x7F, 'E', 'L', 'F'},    {0xFE, 0xED, 0xFA, 0xCE}, {0xFE, 0xED, 0xFA, 0xCF},
        {0xCE, 0xFA, 0xED, 0xFE}, {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE},
    };
    for (const auto& magic : kMagics) {
        if (std::equal(std::begin(magic), std::end(magic), head)) return true;
    }
    return false;
}

bool Filesystem::MayBeProgram(const std::string& relative, const unsigned char* head,
                              std::size_t count) {
    return Path::Extension(relative) == kScriptExtension || StartsLikeProgram(head, count);
}

}  // namespace qrn::file
