#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace qrn::updater::posix {

// Why an application bundle was not installed; the previous install is then untouched.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A look at the opened archive before it is unpacked (a digest, a signature); throws
// InstallError to refuse it. The unpacking then reads the very same descriptor from its start.
using ArchiveCheck = std::function<void(int fd)>;

// Installs the application bundle `bundleName` from the tar archive `archive` (compressed or
// not) into `installFolder`, all or nothing. The archive is opened once (a link there is
// refused), checked by `check` and unpacked from that descriptor in this process into a
// staging folder beside the bundle: only folders, regular files and links that stay inside the
// bundle; a device, a FIFO, a set-user or set-group bit, a name or a link leaving it refuses the
// archive, and no owner is restored. Only when the archive held the bundle as a folder does the
// new bundle take the old one's place, the two exchanged in one step where the file system can.
// The previous bundle is removed only after that; `keep`, a folder relative to the bundle (the
// skin delivered into the previous one), moves over into the new bundle. Throws InstallError.
// Not thread-safe for one install folder.
void InstallBundleFromArchive(const std::string& installFolder, const std::string& archive,
                              const std::string& bundleName, const std::string& keep,
                              const ArchiveCheck& check = {});

}  // namespace qrn::updater::posix
