/*
 * Passes nearly every call on to one platform file system made in the constructor and steps in
 * only where a test has set something. The setters change the volume kind and the free space for
 * later calls, the constructor fixes the application-data folder for good, and shared-file
 * deletions are noted before they are carried out. One mutex guards the changeable settings and
 * the record. It is not held while the platform works, so slow file operations on other threads do
 * not block each other here.
 */
#include "qrn/testing/TestFilesystem.h"

#include "qrn/file/Exception.h"
#include "qrn/file/Volume.h"

namespace qrn::testing {
namespace {

// Holds its own copy of the kind, so a later SetVolumeKind affects only volumes fetched after it,
// not those a caller already has.
class TestVolume : public file::Volume {
public:
    TestVolume(std::string mountPoint, TestFilesystem::VolumeKind kind)
        : Volume(std::move(mountPoint)), kind_(kind) {}
    std::string GetFilesystemName() const override { return "test"; }
    bool IsUsb() const override {
        // Has to come before the comparison below, which would otherwise answer false and make
        // Unclassified look the same as Fixed.
        if (kind_ == TestFilesystem::VolumeKind::Unclassified) throw file::InaccessibleException();
        return kind_ == TestFilesystem::VolumeKind::Usb;
    }

private:
    TestFilesystem::VolumeKind kind_;
};

}  // namespace

// Both members set here are const, so the overrides read them without taking the mutex.
TestFilesystem::TestFilesystem(std::string appDataRoot)
    : platform_(file::MakeFilesystem()), appDataRoot_(std::move(appDataRoot)) {}

void TestFilesystem::SetVolumeKind(VolumeKind kind) {
    std::lock_guard lock(mutex_);
    volumeKind_ = kind;
}

void TestFilesystem::SetAvailableSpace(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    availableSpace_ = bytes;
}

// Returns a copy made under the lock; deletions that follow do not show up in a list already
// fetched.
std::vector<std::string> TestFilesystem::Deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
}

std::shared_ptr<file::SharedFile> TestFilesystem::OpenSharedFile(const std::string& root,
                                                                 const std::string& relative,
                                                                 file::OpenType type, bool lock,
                                                                 std::uint64_t lower,
                                                                 std::uint64_t upper) const {
    return platform_->OpenSharedFile(root, relative, type, lock, lower, upper);
}

// Notes the path first and deletes second, so an attempt that returns false or throws is still in
// the record. The root is not kept: deleting "a.bin" below two different roots leaves two equal
// entries, and repeated calls are not merged.
bool TestFilesystem::DeleteSharedFile(const std::string& root, const std::string& relative,
                                      bool lock) const {
    {
        // The inner block releases the mutex before the platform is called, so other threads can
        // use the settings while a deletion waits for a file lock.
        std::lock_guard guard(mutex_);
        deleted_.push_back(relative);
    }
    return platform_->DeleteSharedFile(root, relative, lock);
}

void TestFilesystem::RenameNoReplace(const std::string& root, const std::string& from,
                                     const std::string& to) const {
    platform_->RenameNoReplace(root, from, to);
}

// Makes a new object for each call with the path as its mount point, exactly as given. Two paths
// on one real disk therefore give volumes with different mount points.
std::shared_ptr<file::Volume> TestFilesystem::GetVolume(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::make_shared<TestVolume>(path, volumeKind_);
}

bool TestFilesystem::Exists(const std::string& path) const { return platform_->Exists(path); }

bool TestFilesystem::ExistsNoThrow(const std::string& path) const {
    return platform_->ExistsNoThrow(path);
}

std::string TestFilesystem::GetCanonicalPath(const std::string& path) const {
    return platform_->GetCanonicalPath(path);
}

bool TestFilesystem::CanonicalEquals(const std::string& a, const std::string& b) const {
    return platform_->CanonicalEquals(a, b);
}

std::uint64_t TestFilesystem::GetFileSize(const std::string& path) const {
    return platform_->GetFileSize(path);
}

std::uint64_t TestFilesystem::GetFileSizeNoThrow(const std::string& path) const {
    return platform_->GetFileSizeNoThrow(path);
}

std::uint64_t TestFilesystem::GetAvailableSpace(const std::string& path) const {
    {
        std::lock_guard lock(mutex_);
        // Tests whether a value is set, not whether it is nonzero: after SetAvailableSpace(0)
        // every path reports 0 bytes, while nullopt falls through to the platform's figure.
        if (availableSpace_) return *availableSpace_;
    }
    return platform_->GetAvailableSpace(path);
}

// The application-data folder chosen by the test has no influence here; this is the real desktop
// folder of the user running the test.
std::string TestFilesystem::GetDesktopPath() const { return platform_->GetDesktopPath(); }

std::string TestFilesystem::GetApplicationDataPath(ResourceDomain domain) const {
    // A chosen folder is returned for every domain alike, so data of different domains share it.
    // It is not created here.
    return appDataRoot_.empty() ? platform_->GetApplicationDataPath(domain) : appDataRoot_;
}

file::DirectoryIterator TestFilesystem::Iterator(const std::string& path) const {
    return platform_->Iterator(path);
}

bool TestFilesystem::IsExecutableFile(const std::string& directory,
                                      const std::string& relative) const {
    return platform_->IsExecutableFile(directory, relative);
}

bool TestFilesystem::IsHidden(const std::string& path) const { return platform_->IsHidden(path); }

bool TestFilesystem::IsEmpty(const std::string& path, bool skipHidden) const {
    return platform_->IsEmpty(path, skipHidden);
}

bool TestFilesystem::AddDirectoryToPath(const std::string& root,
                                        const std::string& relative) const {
    return platform_->AddDirectoryToPath(root, relative);
}

bool TestFilesystem::AddDirectory(const std::string& path) const {
    return platform_->AddDirectory(path);
}

bool TestFilesystem::AddDirectories(const std::string& path) const {
    return platform_->AddDirectories(path);
}

bool TestFilesystem::Establish(const std::string& path) const { return platform_->Establish(path); }

bool TestFilesystem::EstablishNoThrow(const std::string& path) const {
    return platform_->EstablishNoThrow(path);
}

// Does not consult the free space set by the test: a copy made after SetAvailableSpace(0) still
// goes to the platform and can succeed.
void TestFilesystem::Copy(const std::string& source, const std::string& destination,
                          bool lock) const {
    platform_->Copy(source, destination, lock);
}

void TestFilesystem::Symlink(const std::string& target, const std::string& link) const {
    platform_->Symlink(target, link);
}

// Leaves no entry in deleted_, and neither does Delete; Deleted() tells nothing about files
// removed through these two.
bool TestFilesystem::DeleteFromPath(const std::string& root, const std::string& relative,
                                    bool recursive, bool lock) const {
    return platform_->DeleteFromPath(root, relative, recursive, lock);
}

bool TestFilesystem::Delete(const std::string& path, bool recursive, bool lock) const {
    return platform_->Delete(path, recursive, lock);
}

// Comes from the same platform_ object that carries out the locked operations, so callers get the
// context those operations work with.
std::shared_ptr<file::OperationContext> TestFilesystem::GetOperationContext(
    const std::string& path) const {
    return platform_->GetOperationContext(path);
}

void TestFilesystem::ProcessBoostErrorCode(const boost::system::error_code& code) const {
    platform_->ProcessBoostErrorCode(code);
}

}  // namespace qrn::testing
