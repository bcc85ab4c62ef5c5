#pragma once

#include <string>

#include "qrn/file/Volume.h"

namespace qrn::file::posix {

// One entry of the mount table.
struct MountEntry {
    std::string mountPoint;
    std::string type;
    unsigned major = 0;
    unsigned minor = 0;
};

// The mount of the mount table (the text of /proc/self/mountinfo) whose point is the longest
// element-wise prefix of the canonical path; false when none matches.
bool FindMount(const std::string& mountTable, const std::string& canonicalPath, MountEntry& entry);

// The type name the rest of the library expects for a kernel file-system type name.
std::string MapFilesystemName(const std::string& kernelName);

// Whether the block device major:minor sits on a USB bus, read from sysfs below sysRoot.
// InaccessibleException when there is no such block device.
bool IsUsbBlockDevice(const std::string& sysRoot, unsigned major, unsigned minor);

class VolumeImpl : public Volume {
public:
    explicit VolumeImpl(const MountEntry& mount);

    std::string GetFilesystemName() const override;
    bool IsUsb() const override;

private:
    std::string filesystemName_;
    unsigned major_;
    unsigned minor_;
};

}  // namespace qrn::file::posix
