#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qrn/file/Filesystem.h"

namespace qrn::testing {

// The platform's file system with the parts a test chooses in its place: the application-data
// folder, the kind of every volume and the free space; the files deleted through
// DeleteSharedFile are recorded. Everything else is the platform's, unchanged. Thread-safe.
class TestFilesystem : public file::Filesystem {
public:
    enum class VolumeKind { Usb, Fixed, Unclassified };

    // With an empty `appDataRoot` the platform's application-data folders are used.
    explicit TestFilesystem(std::string appDataRoot = {});

    // GetVolume answers a test volume of this kind (Fixed until set); Unclassified throws
    // file::InaccessibleException when asked whether it is removable.
    void SetVolumeKind(VolumeKind kind);
    // The free space GetAvailableSpace reports for every path; nullopt: the real one.
    void SetAvailableSpace(std::optional<std::uint64_t> bytes);
    // The relative paths DeleteSharedFile was called with, in order.
    std::vector<std::string> Deleted() const;

    std::shared_ptr<file::SharedFile> OpenSharedFile(
        const std::string& root, const std::string& relative, file::OpenType type, bool lock,
        std::uint64_t lower = 0, std::uint64_t upper = kWholeFile) const override;
    bool DeleteSharedFile(const std::string& root, const std::string& relative,
                          bool lock) const override;
    void RenameNoReplace(const std::string& root, const std::string& from,
                         const std::string& to) const override;
    std::shared_ptr<file::Volume> GetVolume(const std::string& path) const override;
    bool Exists(const std::string& path) const override;
    bool ExistsNoThrow(const std::string& path) const override;
    std::string GetCanonicalPath(const std::string& path) const override;
    bool CanonicalEquals(const std::string& a, const std::string& b) const override;
    std::uint64_t GetFileSize(const std::string& path) const override;
    std::uint64_t GetFileSizeNoThrow(const std::string& path) const override;
    std::uint64_t GetAvailableSpace(const std::string& path) const override;
    std::string GetDesktopPath() const override;
    std::string GetApplicationDataPath(ResourceDomain domain) const override;
    file::DirectoryIterator Iterator(const std::string& path) const override;
    bool IsExecutableFile(const std::string& directory, const std::string& relative) const override;
    bool IsHidden(const std::string& path) const override;
    bool IsEmpty(const std::string& path, bool skipHidden) const override;
    bool AddDirectoryToPath(const std::string& root, const std::string& relative) const override;
    bool AddDirectory(const std::string& path) const override;
    bool AddDirectories(const std::string& path) const override;
    bool Establish(const std::string& path) const override;
    bool EstablishNoThrow(const std::string& path) const override;
    void Copy(const std::string& source, const std::string& destination, bool lock) const override;
    void Symlink(const std::string& target, const std::string& link) const override;
    bool DeleteFromPath(const std::string& root, const std::string& relative, bool recursive,
                        bool lock) const override;
    bool Delete(const std::string& path, bool recursive, bool lock) const override;
    std::shared_ptr<file::OperationContext> GetOperationContext(
        const std::string& path) const override;
    void ProcessBoostErrorCode(const boost::system::error_code& code) const override;

private:
    // Does all the work; one object, so that locked operations share its operation context.
    const std::shared_ptr<file::Filesystem> platform_;
    const std::string appDataRoot_;
    // Guards volumeKind_, availableSpace_ and deleted_.
    mutable std::mutex mutex_;
    VolumeKind volumeKind_ = VolumeKind::Fixed;
    std::optional<std::uint64_t> availableSpace_;
    mutable std::vector<std::string> deleted_;
};

}  // namespace qrn::testing
