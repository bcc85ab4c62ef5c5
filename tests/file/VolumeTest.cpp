/*
 * Checks how a path is matched to a mount table entry, how kernel type names become reported names
 * and types, and how a block device is recognised as USB. These parts run on made-up tables and a
 * fake sysfs tree, so their results don't depend on the machine. The last test asks the real
 * system through the public interface and so needs /dev/shm mounted as tmpfs.
 */
#include <boost/filesystem/operations.hpp>

#include "qrn/file/Filesystem.h"
#include "qrn/file/Volume.h"
#include "qrn/testing/TempDir.h"

#include <gtest/gtest.h>

#include "TestHelpers.h"
#include "posix/VolumeImpl.h"

namespace qrn::file {
namespace {

namespace fs = boost::filesystem;
using testing::ThrownKind;

TEST(VolumeTest, FindMountTakesLongestElementPrefix) {
    // The doubled backslash puts the octal escape \040 into the table, which has to come back as a
    // space in the mount point. The final line lacks the expected fields and must not disturb the
    // other matches.
    const std::string table =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 0:21 / /home rw - tmpfs tmpfs rw\n"
        "24 22 8:17 / /home/user/my\\040usb rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
        "25 22 0:30 / /homework rw - btrfs /dev/sdc rw\n"
        "26 23 0:40 / /home rw - overlay overlay rw\n"
        "broken line\n";
    struct Case {
        std::string path, mountPoint, type;
        unsigned major, minor;
    };
    const std::vector<Case> cases = {
        {"/etc/hosts", "/", "ext4", 8, 1},
        // The later of two mounts at one point is the one on top.
        {"/home/user", "/home", "overlay", 0, 40},
        {"/home/user/my usb/file", "/home/user/my usb", "vfat", 8, 17},
        {"/homework/x", "/homework", "btrfs", 0, 30},
        {"/home", "/home", "overlay", 0, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        posix::MountEntry entry;
        // ASSERT stops the test here, because the checks below would otherwise read an entry that
        // was never filled in.
        ASSERT_TRUE(posix::FindMount(table, c.path, entry));
        EXPECT_EQ(entry.mountPoint, c.mountPoint);
        EXPECT_EQ(entry.type, c.type);
        EXPECT_EQ(entry.major, c.major);
        EXPECT_EQ(entry.minor, c.minor);
    }
    // With no table lines there is not even a root mount to fall back on, so the lookup reports
    // failure.
    posix::MountEntry none;
    EXPECT_FALSE(posix::FindMount("", "/x", none));
}

TEST(VolumeTest, FilesystemNamesAndTypes) {
    struct Case {
        std::string kernel, name;
        FilesystemType type;
    };
    // Type names are matched with case: "ntfs3" becomes "ntfs", while "NTFS" keeps its spelling
    // and counts as Other.
    const std::vector<Case> cases = {
        {"vfat", "msdos", FilesystemType::Fat},    {"msdos", "msdos", FilesystemType::Fat},
        {"ntfs", "ntfs", FilesystemType::Ntfs},    {"ntfs3", "ntfs", FilesystemType::Ntfs},
        {"exfat", "exfat", FilesystemType::ExFat}, {"hfs", "hfs", FilesystemType::Hfs},
        {"hfsplus", "hfs", FilesystemType::Hfs},   {"ext4", "ext4", FilesystemType::Other},
        {"tmpfs", "tmpfs", FilesystemType::Other}, {"NTFS", "NTFS", FilesystemType::Other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kernel);
        posix::VolumeImpl volume({"/mnt", c.kernel, 8, 1});
        EXPECT_EQ(volume.GetFilesystemName(), c.name);
        // The reported name is fed back in, not the kernel's, so "hfsplus" gets its type by way of
        // "hfs".
        EXPECT_EQ(volume.GetFilesystemType(volume.GetFilesystemName()), c.type);
        EXPECT_FALSE(volume.SupportsSparseFiles());
    }
    posix::VolumeImpl volume({"/mnt", "x", 0, 1});
    // The result is expected to follow the argument, not the volume's own type "x".
    EXPECT_EQ(volume.GetFilesystemType("hpfs"), FilesystemType::Hfs);
}

TEST(VolumeTest, UsbFromSysfsDeviceLinks) {
    qrn::testing::TempDir sys;
    // Builds the target directory first, then links dev/block/<major>:<minor> to it by its full
    // path under the temporary root.
    const auto device = [&](const std::string& link, const std::string& target) {
        fs::create_directories(sys / target);
        fs::create_directories(sys / "dev/block");
        fs::create_symlink(sys / target, sys / ("dev/block/" + link));
    };
    device("8:1", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1");
    device("8:2", "devices/pci0000:00/0000:00:1f.2/ata1/host0/block/sda/sda2");
    device("254:0", "devices/virtual/block/dm-0");
    fs::create_directories(sys / "devices/virtual/block/dm-0/slaves");
    // The mapped device's own path has no usb element; only this link to the partition beneath it
    // leads to one, so 254:0 is USB through its slave.
    fs::create_symlink(
        sys / "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1",
        sys / "devices/virtual/block/dm-0/slaves/sdb1");
    EXPECT_TRUE(posix::IsUsbBlockDevice(sys.Path(), 8, 1));
    EXPECT_FALSE(posix::IsUsbBlockDevice(sys.Path(), 8, 2));
    EXPECT_TRUE(posix::IsUsbBlockDevice(sys.Path(), 254, 0));
    // No block device (tmpfs, overlay, network file systems): the answer is unknown.
    EXPECT_EQ(ThrownKind([&] { posix::IsUsbBlockDevice(sys.Path(), 0, 42); }), "Inaccessible");
}

TEST(VolumeTest, VolumeOfThisSystem) {
    const auto filesystem = MakeFilesystem();
    const auto shm = filesystem->GetVolume("/dev/shm");
    EXPECT_EQ(shm->GetMountPoint(), "/dev/shm");
    EXPECT_EQ(shm->GetFilesystemName(), "tmpfs");
    // A tmpfs has no block device behind it, so the question throws instead of answering false.
    EXPECT_EQ(ThrownKind([&] { shm->IsUsb(); }), "Inaccessible");

    qrn::testing::TempDir dir;
    const auto volume = filesystem->GetVolume(dir.Path());
    const std::string mountPoint = volume->GetMountPoint();
    // Compares only the leading characters: a mount point of "/" passes for any absolute path, and
    // one longer than the path fails.
    EXPECT_EQ(dir.Path().compare(0, mountPoint.size(), mountPoint), 0) << mountPoint;
    EXPECT_FALSE(volume->GetFilesystemName().empty());
    // A path that doesn't exist is refused, even though its parent directory lies on a known
    // volume.
    EXPECT_EQ(ThrownKind([&] { filesystem->GetVolume(dir / "missing"); }), "NotFound");
}

}  // namespace
}  // namespace qrn::file
