#include "posix/FilesystemImpl.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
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

std::shared_ptr<FilesystemImpl> FilesystemImpl::Create() {
    return std::make_shared<FilesystemImpl>();
}

std::shared_ptr<SharedFile> FilesystemImpl::OpenPrivateFile(const std::string& root,
                                                            const std::string& relative,
                                                            OpenType type) const {
    auto& self = const_cast<FilesystemImpl&>(*this);
    return std::make_shared<SharedFileImpl>(self, root, relative, type, nullptr, 0, kWholeFile,
                                            0600);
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
    // and the checks read through the same descriptor.
    const Descriptor file = ExecutableChecks::Open(directory, relative);
    if (file.Get() < 0) Error::ThrowLastError();
    if (Path::Extension(Path::Join(directory, relative)) == kScriptExtension) return true;
    return checks_->IsProgram(file.Get());
}

void FilesystemImpl::PrepareExecutableCheck(const std::string& directory,
                                            const std::string& relative) const {
    checks_->Prepare(directory, relative);
}

void FilesystemImpl::PrepareExecutableChecks() const { checks_->Warm(); }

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
