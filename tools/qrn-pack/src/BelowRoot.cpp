/*
 * Walks and writes below a document root by folder descriptor instead of by full path.
 * OpenFolderBelow descends one part at a time and returns the last folder's descriptor, which
 * WriteFileIn and RemoveFileIn then take as their base. Because each step is relative to a folder
 * already open, renaming a parent in the meantime does not redirect it.
 */
#include "BelowRoot.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/publish/Publisher.h"

namespace qrn::publish::io {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw PublishException(what + " " + path + ": " + std::strerror(error));
}

[[noreturn]] void RefuseLink(const std::string& path) {
    throw PublishException(path +
                           " is a symbolic link; qrn-pack writes nothing through links in the "
                           "document root: replace it with a folder");
}

}  // namespace

UniqueFd OpenFolderBelow(const std::string& root, const std::string& relative, bool make) {
    if (make) {
        std::error_code error;
        // The error is dropped here because the open below fails too if the root is unusable, and
        // reports it.
        std::filesystem::create_directories(root, error);
    }
    UniqueFd folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 && errno == ENOENT && !make) return UniqueFd();
    if (folder.Get() < 0) Fail("cannot open", root, errno);
    std::string path = root;
    std::size_t begin = 0;
    while (begin < relative.size()) {
        std::size_t end = relative.find('/', begin);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(begin, end - begin);
        begin = end + 1;
        // Doubled or trailing slashes are skipped: "a//b/" opens "a", then "b". An empty
        // `relative` returns the root itself.
        if (part.empty()) continue;
        path += "/" + part;
        int next =
            ::openat(folder.Get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            // EEXIST means that someone else made the entry since the failed open. The second open
            // decides whether it is a real folder.
            if (::mkdirat(folder.Get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
                Fail("cannot create", path, errno);
            }
            next = ::openat(folder.Get(), part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // Saved first, because fstatat may overwrite errno. The entry itself is examined since
            // the open's error code alone does not reliably tell a link from a plain file.
            const int error = errno;
            struct stat status {};
            if (::fstatat(folder.Get(), part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                RefuseLink(path);
            }
            if (error == ENOENT && !make) return UniqueFd();
            Fail("cannot open", path, error);
        }
        folder = UniqueFd(next);
    }
    return folder;
}

void WriteFileIn(int folder, const std::string& folderPath, const std::string& name,
                 const std::string& content, unsigned mode) {
    std::random_device random;
    // The temporary file sits in the target folder so that the rename stays within one file system
    // and replaces the target in a single step.
    const std::string temporary =
        "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    const std::string shown = folderPath + "/" + temporary;
    UniqueFd fd(::openat(folder, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.Get() < 0) Fail("cannot create", shown, errno);
    // Creation stays outside the try: if O_EXCL finds the name taken, the cleanup must not delete
    // a file this call did not make.
    try {
        WriteAll(fd.Get(), reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                 shown);
        // Closed before the rename, so that an error reported on closing leaves the old file in
        // place.
        fd.Close(shown);
        if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
            Fail("cannot replace", folderPath + "/" + name, errno);
        }
    } catch (...) {
        ::unlinkat(folder, temporary.c_str(), 0);
        throw;
    }
}

// The result is ignored, so a missing file is no error; neither is any other failure reported.
void RemoveFileIn(int folder, const std::string& name) { ::unlinkat(folder, name.c_str(), 0); }

}  // namespace qrn::publish::io
