#pragma once

#include <stdexcept>
#include <string>

namespace qrn::updater::posix {

// Why an application bundle was not installed; the previous install is then untouched.
class InstallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Installs the application bundle `bundleName` from the tar archive `archive` into
// `installFolder`, all or nothing: `tar` unpacks into a staging folder beside the bundle, and
// only when it succeeded and the archive held the bundle as a folder does the new bundle take
// the old one's place by renaming. The previous bundle is removed only after that; `keep`, a
// folder relative to the bundle (the skin delivered into the previous one), moves over into the
// new bundle. Throws InstallError. Not thread-safe for one install folder.
void InstallBundleFromArchive(const std::string& installFolder, const std::string& archive,
                              const std::string& bundleName, const std::string& keep);

}  // namespace qrn::updater::posix
