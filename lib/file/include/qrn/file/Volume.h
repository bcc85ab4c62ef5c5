#pragma once

#include <string>

namespace qrn::file {

enum class FilesystemType {
    Other = 0,
    Ntfs = 1,
    Fat = 2,
    ExFat = 3,
    Hfs = 4,
};

// The volume that holds a path. Immutable after construction: all operations are thread-safe.
class Volume {
public:
    explicit Volume(std::string mountPoint) : mountPoint_(std::move(mountPoint)) {}
    virtual ~Volume() = default;

    // Type name of the file system ("msdos", "ntfs", "exfat", "hfs", or the system's own name).
    virtual std::string GetFilesystemName() const = 0;
    // Exact, case-sensitive mapping of a type name.
    virtual FilesystemType GetFilesystemType(const std::string& name) const;
    // Whether the volume's device sits on a USB bus; InaccessibleException when that cannot be
    // told (no block device behind the volume).
    virtual bool IsUsb() const = 0;
    virtual bool SupportsSparseFiles() const;

    const std::string& GetMountPoint() const { return mountPoint_; }

protected:
    std::string mountPoint_;
};

}  // namespace qrn::file
