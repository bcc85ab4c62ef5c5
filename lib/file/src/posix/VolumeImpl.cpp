/*
 * Finds which mount of a mountinfo table holds a path, and tells that mount's file-system name and
 * whether its block device hangs off USB. FindMount parses the table line by line into MountEntry
 * values and keeps the best match; a VolumeImpl built from such an entry stores the mapped name
 * and the device numbers. The name is fixed at construction, while the USB question reads sysfs
 * anew on each call and can throw.
 */
#include "posix/VolumeImpl.h"

#include <sstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "qrn/file/Exception.h"

namespace qrn::file::posix {

namespace fs = boost::filesystem;

namespace {

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Mount points in the table escape space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& field) {
    std::string result;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
            IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
            // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a space. A backslash without three
            // octal digits after it is copied as it stands.
            const int value =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            result += static_cast<char>(value);
            i += 3;
        } else {
            result += field[i];
        }
    }
    return result;
}

bool IsPathPrefix(const std::string& prefix, const std::string& path) {
    // The root already ends in a slash, so the boundary test below would look at the "h" of
    // "/home" and reject it.
    if (prefix == "/") return !path.empty() && path[0] == '/';
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    // Only whole elements count: "/mnt/a" holds "/mnt/a/x" but not "/mnt/ab".
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

bool ParseLine(const std::string& line, MountEntry& entry) {
    std::istringstream in(line);
    std::string id, parent, device, root, mountPoint, field;
    if (!(in >> id >> parent >> device >> root >> mountPoint)) return false;
    // Optional fields run up to the separator "-"; the type follows it.
    while (in >> field && field != "-") {
    }
    std::string type;
    if (field != "-" || !(in >> type)) return false;
    const auto colon = device.find(':');
    if (colon == std::string::npos) return false;
    try {
        // stoul throws on text without a number or out of range; the line is then rejected,
        // perhaps with entry half filled.
        entry.major = static_cast<unsigned>(std::stoul(device.substr(0, colon)));
        entry.minor = static_cast<unsigned>(std::stoul(device.substr(colon + 1)));
    } catch (...) {
        return false;
    }
    // Decoded only after the split at white space, since a decoded space would have cut the mount
    // point in two.
    entry.mountPoint = Unescape(mountPoint);
    entry.type = type;
    return true;
}

bool IsUsbDevicePath(const fs::path& device, int depth) {
    for (const auto& element : device) {
        const std::string name = element.string();
        if (name.rfind("usb", 0) == 0) return true;
    }
    // Mapped and stacked devices (dm, md) are on USB when a device below them is.
    boost::system::error_code code;
    const fs::path slaves = device / "slaves";
    // The depth limit bounds the recursion through stacked devices; a missing slaves directory
    // just means false.
    if (depth > 8 || !fs::is_directory(slaves, code)) return false;
    for (fs::directory_iterator it(slaves, code), end; !code && it != end; it.increment(code)) {
        // A link that does not resolve is skipped: the next increment resets code.
        const fs::path resolved = fs::canonical(it->path(), code);
        if (!code && IsUsbDevicePath(resolved, depth + 1)) return true;
    }
    return false;
}

}  // namespace

bool FindMount(const std::string& mountTable, const std::string& canonicalPath, MountEntry& entry) {
    std::istringstream in(mountTable);
    std::string line;
    bool found = false;
    std::size_t bestLength = 0;
    while (std::getline(in, line)) {
        MountEntry candidate;
        if (!ParseLine(line, candidate) || !IsPathPrefix(candidate.mountPoint, canonicalPath)) {
            continue;
        }
        // Later entries are mounted over earlier ones at the same point.
        if (!found || candidate.mountPoint.size() >= bestLength) {
            // Two matching points of equal length are the same point, both being prefixes of one
            // path.
            bestLength = candidate.mountPoint.size();
            entry = candidate;
            found = true;
        }
    }
    return found;
}

std::string MapFilesystemName(const std::string& kernelName) {
    if (kernelName == "vfat" || kernelName == "msdos") return "msdos";
    if (kernelName == "ntfs" || kernelName == "ntfs3") return "ntfs";
    if (kernelName == "exfat") return "exfat";
    if (kernelName == "hfs" || kernelName == "hfsplus") return "hfs";
    return kernelName;
}

bool IsUsbBlockDevice(const std::string& sysRoot, unsigned major, unsigned minor) {
    // The entry is a symbolic link; resolving it yields the device path whose elements name the
    // buses above it.
    const fs::path link =
        fs::path(sysRoot) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    boost::system::error_code code;
    const fs::path device = fs::canonical(link, code);
    if (code) throw InaccessibleException();
    return IsUsbDevicePath(device, 0);
}

VolumeImpl::VolumeImpl(const MountEntry& mount)
    : Volume(mount.mountPoint),
      filesystemName_(MapFilesystemName(mount.type)),
      major_(mount.major),
      minor_(mount.minor) {}

std::string VolumeImpl::GetFilesystemName() const { return filesystemName_; }

bool VolumeImpl::IsUsb() const { return IsUsbBlockDevice("/sys", major_, minor_); }

}  // namespace qrn::file::posix
