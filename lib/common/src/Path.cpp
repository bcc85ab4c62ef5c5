/*
 * Builds and splits path strings with Boost.Filesystem. Most operations first pass their input
 * through Sanitize and then work on the text alone; the disk is not asked whether a path exists.
 * Absolute and Join consult the working folder, but only for a path that is not absolute yet.
 */
#include "qrn/common/Path.h"

#include <locale>

#include <boost/filesystem/operations.hpp>

namespace qrn::file {

namespace fs = boost::filesystem;

// This initialiser exists for its side effect: it runs Initialize during static initialisation.
const bool Path::initialized_ = Path::Initialize();

bool Path::Initialize() {
    try {
        // Forces the conversion facet into existence before any thread races to create it.
        fs::path::codecvt();
        return true;
    } catch (...) {
        return false;
    }
}

std::string Path::ToString(const fs::path& path) { return path.string(); }

std::string Path::Sanitize(const std::string& p) {
    const fs::path path(p);
    // A path such as "//host" has a root name but no root directory; the slash added here makes it
    // absolute.
    if (path.has_root_name() && !path.has_root_directory()) {
        return (path.root_name() / "/" / path.relative_path()).string();
    }
    return p;
}

namespace {

// fs::absolute reads the working folder even for a path that is absolute already.
fs::path AbsoluteOf(const fs::path& path) { return path.is_absolute() ? path : fs::absolute(path); }

}  // namespace

std::string Path::Absolute(const std::string& p) { return AbsoluteOf(Sanitize(p)).string(); }

std::string Path::Extension(const std::string& p) {
    return fs::path(Sanitize(p)).extension().string();
}

std::string Path::Join(const std::string& base, const std::string& relative) {
    const fs::path absoluteBase = AbsoluteOf(Sanitize(base));
    // Leading slashes go first, since an absolute second path would otherwise replace the base:
    // "/data" and "/a/b" give "/data/a/b". When nothing is left, the result is the base itself.
    const std::string rest = Sanitize(MakeRelative(relative));
    if (rest.empty()) return absoluteBase.string();
    return fs::absolute(rest, absoluteBase).string();
}

std::string Path::MakeRelative(const std::string& p) {
    const auto first = p.find_first_not_of('/');
    return first == std::string::npos ? std::string() : p.substr(first);
}

std::string Path::Append(const std::string& a, const std::string& b) {
    // Unlike Join, this neither strips leading slashes from b nor makes the result absolute.
    return (fs::path(Sanitize(a)) / fs::path(Sanitize(b))).string();
}

std::string Path::Parent(const std::string& p) {
    return fs::path(Sanitize(p)).parent_path().string();
}

std::string Path::Leaf(const std::string& p) { return fs::path(Sanitize(p)).filename().string(); }

}  // namespace qrn::file
