#include "qrn/updater/posix/BundleInstaller.h"

#include <cstdlib>
#include <vector>

#include <boost/filesystem.hpp>
#include <sys/wait.h>

#include "qrn/file/posix/Shell.h"

namespace qrn::updater::posix {

namespace {

namespace fs = boost::filesystem;
using file::posix::Shell;

// A fresh folder inside `parent`, removed with everything in it when the owner goes.
class StagingFolder {
public:
    StagingFolder(const fs::path& parent, const std::string& name) {
        std::string pattern = (parent / ("." + name + ".staging-XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!mkdtemp(buffer.data())) {
            throw InstallError("cannot make a staging folder in " + parent.string());
        }
        path_ = buffer.data();
    }
    ~StagingFolder() {
        boost::system::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

void Unpack(const std::string& archive, const fs::path& folder) {
    // Never -P: member names cannot leave the folder, and GNU tar makes the archive's links
    // only after every file, so no member is written through one of them.
    const std::string command = "tar -C " + Shell::Escape(folder.string()) + " -xvf " +
                                Shell::Escape(archive) + " >/dev/null";
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw InstallError("tar could not unpack " + archive + " (status " +
                           std::to_string(status) + ")");
    }
}

bool IsFolder(const fs::path& path) { return fs::is_directory(fs::symlink_status(path)); }

// Whether `relative` below `base` is a folder reached through folders only, never a link.
bool IsFolderWithoutLinks(const fs::path& base, const fs::path& relative) {
    fs::path path = base;
    for (const auto& part : relative) {
        if (part == "." || part == ".." || part == "/") return false;
        path /= part;
        if (!IsFolder(path)) return false;
    }
    return true;
}

// Like IsFolderWithoutLinks for the parent of `relative`, creating missing folders.
bool EstablishParentWithoutLinks(const fs::path& base, const fs::path& relative) {
    fs::path path = base;
    for (const auto& part : relative.parent_path()) {
        if (part == "." || part == ".." || part == "/") return false;
        path /= part;
        boost::system::error_code ignored;
        if (!fs::exists(fs::symlink_status(path))) fs::create_directory(path, ignored);
        if (!IsFolder(path)) return false;
    }
    return true;
}

}  // namespace

void InstallBundleFromArchive(const std::string& installFolder, const std::string& archive,
                              const std::string& bundleName, const std::string& keep) {
    const fs::path target = fs::path(installFolder) / bundleName;
    try {
        const StagingFolder staging(installFolder, bundleName);
        const fs::path unpacked = staging.Path() / "unpacked";
        fs::create_directory(unpacked);
        Unpack(archive, unpacked);
        const fs::path staged = unpacked / bundleName;
        if (!IsFolder(staged)) {
            throw InstallError("the archive " + archive + " holds no " + bundleName);
        }

        // Moved back should the swap fail, so that the previous bundle stays as it was.
        fs::path keptFrom, keptTo;
        if (!keep.empty() && IsFolder(target) && IsFolderWithoutLinks(target, keep)) {
            if (!EstablishParentWithoutLinks(staged, keep)) {
                throw InstallError(bundleName + " in " + archive + " has no place for " + keep);
            }
            fs::remove_all(staged / keep);
            fs::rename(target / keep, staged / keep);
            keptFrom = target / keep;
            keptTo = staged / keep;
        }
        try {
            const fs::path previous = staging.Path() / "previous";
            const bool hadPrevious = fs::exists(fs::symlink_status(target));
            if (hadPrevious) fs::rename(target, previous);
            try {
                fs::rename(staged, target);
            } catch (...) {
                if (hadPrevious) fs::rename(previous, target);
                throw;
            }
        } catch (...) {
            if (!keptTo.empty()) fs::rename(keptTo, keptFrom);
            throw;
        }
        // The staging folder goes now, with the previous bundle in it.
    } catch (const fs::filesystem_error& e) {
        throw InstallError("cannot install " + bundleName + ": " + e.what());
    }
}

}  // namespace qrn::updater::posix
