#pragma once

#include <memory>

#include "qrn/file/Filesystem.h"

#include "posix/ExecutableChecks.h"

namespace qrn::file::posix {

// The file system of this platform. Thread-safe.
class FilesystemImpl : public Filesystem {
public:
    static std::shared_ptr<FilesystemImpl> Create();

    std::shared_ptr<SharedFile> OpenSharedFile(const std::string& root, const std::string& relative,
                                               OpenType type, bool lock, std::uint64_t lower = 0,
                                               std::uint64_t upper = kWholeFile) const override;
    // Created with mode 0600.
    std::shared_ptr<SharedFile> OpenPrivateFile(const std::string& root,
                                                const std::string& relative,
                                                OpenType type) const override;
    // renameat2 without replacing; where the file system lacks it, a hard link and an unlink.
    void RenameNoReplace(const std::string& root, const std::string& from,
                         const std::string& to) const override;
    // The volume of the longest mount point that holds the canonical path.
    std::shared_ptr<Volume> GetVolume(const std::string& path) const override;
    // NotFoundException when missing, BadPathException when not a regular file.
    std::uint64_t GetFileSize(const std::string& path) const override;
    std::string GetDesktopPath() const override;
    std::string GetApplicationDataPath(ResourceDomain domain) const override;
    // ".sh" files, and files whose type description says "executable".
    bool IsExecutableFile(const std::string& directory, const std::string& relative) const override;
    // Looks at the file on a thread of its own.
    void PrepareExecutableCheck(const std::string& directory,
                                const std::string& relative) const override;
    // Loads the type database on the same thread.
    void PrepareExecutableChecks() const override;
    // Whether the last element begins with a dot; the path must exist otherwise.
    bool IsHidden(const std::string& path) const override;

private:
    // Last: its thread stops before anything else of this object goes.
    const std::unique_ptr<ExecutableChecks> checks_ = std::make_unique<ExecutableChecks>();
};

}  // namespace qrn::file::posix
