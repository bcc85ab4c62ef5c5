#include "posix/FilesystemImpl.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "qrn/common/Path.h"
#include "qrn/file/Exception.h"

#include "PathRules.h"
#include "posix/Beneath.h"
#include "posix/Descriptor.h"
#include "posix/Error.h"
#include "posix/SharedFileImpl.h"
#include "posix/VolumeImpl.h"

namespace qrn::file::posix {

namespace {

struct MagicCloser {
    void operator()(magic_t cookie) const { magic_close(cookie); }
};
using MagicCookie = std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser>;

// The type description of an open file, as the `file` command prints it.
std::string DescribeFile(int fd) {
    // A cookie is not safe to share between threads, and loading its database costs
    // milliseconds: each thread loads one on first use and keeps it.
    thread_local MagicCookie cookie;
    if (!cookie) {
        MagicCookie fresh(magic_open(MAGIC_NONE));
        if (!fresh) throw std::bad_alloc();
        if (magic_load(fresh.get(), nullptr) != 0) throw InaccessibleException();
        // Executables and scripts show in their first bytes; scanning a whole large file for
        // its text encoding costs milliseconds and decides nothing here.
        const std::size_t bytesMax = 16 * 1024;
        magic_setparam(fresh.get(), MAGIC_PARAM_BYTES_MAX, &bytesMax);
        cookie = std::move(fresh);
    }
    const char* description = magic_descriptor(cookie.get(), fd);
    if (!description) throw InaccessibleException();
    return description;
}

// Whether the file begins like a program: a script ("#!"), or an ELF, PE/DOS or Mach-O image
// (thin or fat). Every type libmagic calls executable that matters here starts so, and checking
// four bytes spares its full rule set, a third of a millisecond per file, for everything else.
bool HasProgramSignature(int fd) {
    unsigned char head[4] = {};
    ssize_t n;
    do {
        n = pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) Error::ThrowLastError();
    return Filesystem::StartsLikeProgram(head, static_cast<std::size_t>(n));
}

}  // namespace

std::shared_ptr<FilesystemImpl> FilesystemImpl::Create() {
    return std::make_shared<FilesystemImpl>();
}

std::shared_ptr<SharedFile> FilesystemImpl::OpenSharedFile(const std::string& root,
                                                           const std::string& relative,
                                                           OpenType type, bool lock,
                                                           std::uint64_t lower,
                                                           std::uint64_t upper) const {
    // OpenSharedFile is const, but the file needs the non-const interface to make folders.
    auto& self = const_cast<FilesystemImpl&>(*this);
    return std::make_shared<SharedFileImpl>(
        self, root, relative, type, lock ? GetOperationContext(root) : nullptr, lower, upper);
}

void FilesystemImpl::RenameNoReplace(const std::string& root, const std::string& from,
                                     const std::string& to) const {
    if (!IsContainedRelativePath(from) || !IsContainedRelativePath(to)) throw BadPathException();
    const std::string source = Path::Join(root, from);
    const std::string target = Path::Join(root, to);
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) Error::ThrowLastError();
        // No RENAME_NOREPLACE here: a link fails as well when the target exists.
        if (link(source.c_str(), target.c_str()) != 0) Error::ThrowLastError();
        unlink(source.c_str());
    }
    // The new name lasts only once its folder is on the device too. The rename has happened
    // either way, so a folder that cannot be synced is not reported as a failed rename.
    const Descriptor folder(open(Path::Parent(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() >= 0) fsync(folder.Get());
}

std::shared_ptr<Volume> FilesystemImpl::GetVolume(const std::string& path) const {
    const std::string canonical = GetCanonicalPath(path);
    struct statfs info {};
    if (statfs(canonical.c_str(), &info) != 0) Error::ThrowLastError();
    std::ifstream table("/proc/self/mountinfo");
    std::ostringstream text;
    text << table.rdbuf();
    MountEntry mount;
    if (!table || !FindMount(text.str(), canonical, mount)) throw UnknownException();
    return std::make_shared<VolumeImpl>(mount);
}

std::uint64_t FilesystemImpl::GetFileSize(const std::string& path) const {
    const std::string canonical = GetCanonicalPath(path);
    struct stat status {};
    if (stat(canonical.c_str(), &status) != 0) Error::ThrowLastError();
    if (!S_ISREG(status.st_mode)) throw BadPathException();
    return static_cast<std::uint64_t>(status.st_size);
}

std::string FilesystemImpl::GetDesktopPath() const { return qrn::GetDesktopPath(); }

std::string FilesystemImpl::GetApplicationDataPath(ResourceDomain domain) const {
    return qrn::GetApplicationDataPath(domain);
}

bool FilesystemImpl::IsExecutableFile(const std::string& directory,
                                      const std::string& relative) const {
    // Opened once, without resolving the path first: a missing file fails here as NotFound,
    // and the checks below read through the same descriptor.
    const std::string path = Path::Join(directory, relative);
    // Non-blocking: opening a named pipe must not wait for a writer. A held folder is the
    // same folder, found without walking its path again.
    const std::shared_ptr<const Descriptor> held =
        !relative.empty() && relative[0] != '/' ? HeldFolder(directory) : nullptr;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    const Descriptor file(held ? openat(held->Get(), relative.c_str(), flags)
                               : open(path.c_str(), flags));
    if (file.Get() < 0) Error::ThrowLastError();
    if (Path::Extension(path) == kScriptExtension) return true;
    // Folders, pipes and devices are never programs.
    struct stat status {};
    if (fstat(file.Get(), &status) != 0) Error::ThrowLastError();
    if (!S_ISREG(status.st_mode)) return false;
    if (!HasProgramSignature(file.Get())) return false;
    return DescribeFile(file.Get()).find("executable") != std::string::npos;
}

bool FilesystemImpl::IsHidden(const std::string& path) const {
    const std::string leaf = Path::Leaf(path);
    if (!leaf.empty() && leaf[0] == '.' && leaf != "." && leaf != "..") return true;
    // There is no hidden flag here; the status is read so that a bad path still fails.
    struct stat status {};
    if (stat(GetCanonicalPath(path).c_str(), &status) != 0) Error::ThrowLastError();
    return false;
}

}  // namespace qrn::file::posix

namespace qrn::file {

std::shared_ptr<Filesystem> MakeFilesystem() { return posix::FilesystemImpl::Create(); }

}  // namespace qrn::file
