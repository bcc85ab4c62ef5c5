/*
 * Finds an application bundle from the names of its folders, and the executable named in its
 * property list. Main passes the running program's path to FromExecutable, which checks the
 * enclosing folders and leaves the final test to Open; a step that fails gives nullopt.
 */
#include "qrn/updater/posix/Bundle.h"

#include <boost/filesystem.hpp>

namespace qrn::updater::posix {

namespace fs = boost::filesystem;

std::optional<Bundle> Bundle::Main() {
    boost::system::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return FromExecutable(self.string());
}

std::optional<Bundle> Bundle::FromExecutable(const std::string& executable) {
    // "/opt/X.app/Contents/MacOS/exe" gives the bundle "/opt/X.app".
    const fs::path macos = fs::path(executable).parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app") {
        return std::nullopt;
    }
    return Open(bundle.string());
}

std::optional<Bundle> Bundle::Open(const std::string& path) {
    boost::system::error_code error;
    if (!fs::is_directory(fs::path(path) / "Contents", error)) return std::nullopt;
    // Normalised as text only: "/a/../X.app" becomes "/X.app", and links are not resolved.
    return Bundle(fs::path(path).lexically_normal().string());
}

std::string Bundle::ExecutablePath() const {
    const auto info = Info();
    if (!info) return {};
    const std::string name = info->GetString("CFBundleExecutable", "");
    // A name that walks out of Contents/MacOS is not this bundle's executable.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return {};
    }
    return path_ + "/Contents/MacOS/" + name;
}

}  // namespace qrn::updater::posix
