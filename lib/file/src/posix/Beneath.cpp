#include "posix/Beneath.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qrn/common/Path.h"
#include "qrn/file/Exception.h"

#include "posix/Error.h"

namespace qrn::file::posix {

namespace {

// Cleared once the kernel says it has no openat2 (before Linux 5.6); then every open goes
// folder by folder.
std::atomic<bool> haveOpenat2{true};

std::string Joined(const std::vector<std::string>& elements, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count && i < elements.size(); ++i) {
        if (!path.empty()) path += '/';
        path += elements[i];
    }
    return path;
}

std::string Named(const std::string& root, const std::vector<std::string>& elements,
                  std::size_t count) {
    return Path::Join(root, Joined(elements, count));
}

[[noreturn]] void ThrowLink(const std::string& path) {
    throw SymbolicLinkException("a symbolic link is in the way at " + path +
                                ": nothing is written, made or deleted through links");
}

// Throws for the errno of a failed step at `path`; ELOOP there is always a link in the way.
[[noreturn]] void ThrowAt(const std::string& verb, const std::string& path) {
    if (errno == ELOOP) ThrowLink(path);
    Error::ThrowLastError(verb + " " + path);
}

int OpenNoFollow(int folder, const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int OpenSubfolder(int folder, const std::string& name) {
    return OpenNoFollow(folder, name, O_RDONLY | O_DIRECTORY, 0);
}

// Throws for a folder on the way that could not be opened. With O_DIRECTORY a link fails as
// "not a directory", as a file there does; the entry itself tells them apart.
[[noreturn]] void ThrowAtFolder(int folder, const std::string& name, const std::string& path) {
    const int error = errno;
    struct stat status {};
    if ((error == ENOTDIR || error == ELOOP) &&
        fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
        ThrowLink(path);
    }
    errno = error;
    ThrowAt("cannot open folder", path);
}

// -1 with errno ENOSYS when the kernel lacks openat2.
int Openat2(int folder, const std::string& relative, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// The folder holding the last element, made where missing when `make` is set; an invalid
// descriptor (errno ENOENT) when one is missing and not made.
Descriptor OpenParent(const Descriptor& folder, const std::string& root,
                      const std::vector<std::string>& elements, bool make) {
    Descriptor current(fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0));
    if (!current.Valid()) Error::ThrowLastError("cannot open " + root);
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        int next = OpenSubfolder(current.Get(), elements[i]);
        if (next < 0 && errno == ENOENT && make) {
            if (mkdirat(current.Get(), elements[i].c_str(), 0755) != 0 && errno != EEXIST) {
                ThrowAt("cannot make folder", Named(root, elements, i + 1));
            }
            next = OpenSubfolder(current.Get(), elements[i]);
        }
        if (next < 0) {
            if (errno == ENOENT && !make) return Descriptor();
            ThrowAtFolder(current.Get(), elements[i], Named(root, elements, i + 1));
        }
        current.Reset(next);
    }
    return current;
}

}  // namespace

class FolderHold {
public:
    explicit FolderHold(std::string root) : root_(std::move(root)) {}
    ~FolderHold();
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;

    std::shared_ptr<const GatedDescriptor> Folder() {
        std::lock_guard lock(mutex_);
        if (!folder_) folder_ = std::make_shared<const GatedDescriptor>(OpenFolder(root_));
        return folder_;
    }

private:
    const std::string root_;
    std::mutex mutex_;
    std::shared_ptr<const GatedDescriptor> folder_;
};

namespace {

struct Holds {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<FolderHold>> byRoot;
};

Holds& TheHolds() {
    static Holds holds;
    return holds;
}

}  // namespace

FolderHold::~FolderHold() {
    Holds& holds = TheHolds();
    std::lock_guard lock(holds.mutex);
    // A newer hold of the same path may have taken the entry over.
    const auto found = holds.byRoot.find(root_);
    if (found != holds.byRoot.end() && found->second.expired()) holds.byRoot.erase(found);
}

std::shared_ptr<FolderHold> HoldFolder(const std::string& root) {
    Holds& holds = TheHolds();
    std::lock_guard lock(holds.mutex);
    std::weak_ptr<FolderHold>& entry = holds.byRoot[root];
    auto hold = entry.lock();
    if (!hold) {
        hold = std::make_shared<FolderHold>(root);
        entry = hold;
    }
    return hold;
}

std::shared_ptr<const GatedDescriptor> HeldFolder(const std::string& root) {
    std::shared_ptr<FolderHold> hold;
    {
        Holds& holds = TheHolds();
        std::lock_guard lock(holds.mutex);
        if (holds.byRoot.empty()) return nullptr;
        const auto found = holds.byRoot.find(root);
        if (found != holds.byRoot.end()) hold = found->second.lock();
    }
    return hold ? hold->Folder() : nullptr;
}

void UseOpenat2(bool use) { haveOpenat2.store(use, std::memory_order_relaxed); }

std::vector<std::string> RelativeElements(const std::string& relative) {
    std::vector<std::string> elements;
    std::size_t begin = 0;
    while (begin <= relative.size()) {
        auto end = relative.find('/', begin);
        if (end == std::string::npos) end = relative.size();
        std::string element = relative.substr(begin, end - begin);
        if (element == "..") {
            throw BadPathException("the path " + relative + " leaves its folder");
        }
        if (!element.empty() && element != ".") elements.push_back(std::move(element));
        begin = end + 1;
    }
    if (elements.empty()) throw BadPathException("the path \"" + relative + "\" names no file");
    return elements;
}

Descriptor OpenFolder(const std::string& root) {
    Descriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.Valid()) Error::ThrowLastError("cannot open folder " + root);
    return folder;
}

Descriptor OpenBeneath(const Descriptor& folder, const std::string& root,
                       const std::vector<std::string>& elements, int flags, mode_t mode,
                       bool makeFolders) {
    // The messages are made only when they are needed: opening is the common case.
    const auto path = [&] { return Named(root, elements, elements.size()); };
    const char* verb = (flags & O_CREAT) != 0 ? "cannot write" : "cannot open";
    if (haveOpenat2.load(std::memory_order_relaxed)) {
        // One call resolves the whole path in the kernel, refusing every link on the way.
        const int fd = Openat2(folder.Get(), Joined(elements, elements.size()), flags, mode);
        if (fd >= 0) return Descriptor(fd);
        if (errno == ENOSYS) {
            haveOpenat2.store(false, std::memory_order_relaxed);
        } else if (errno == ELOOP || errno == EXDEV) {
            // The kernel does not say where the link is; the walk below does.
            OpenParent(folder, root, elements, false);
            ThrowLink(path());
        } else if (!(errno == ENOENT && makeFolders && (flags & O_CREAT) != 0)) {
            const int error = errno;
            const std::string named = path();
            errno = error;
            ThrowAt(verb, named);
        }
    }
    const Descriptor parent =
        OpenParent(folder, root, elements, makeFolders && (flags & O_CREAT) != 0);
    if (!parent.Valid()) {
        const std::string named = path();
        errno = ENOENT;
        ThrowAt(verb, named);
    }
    const int fd = OpenNoFollow(parent.Get(), elements.back(), flags, mode);
    if (fd < 0) {
        const int error = errno;
        const std::string named = path();
        errno = error;
        ThrowAt(verb, named);
    }
    return Descriptor(fd);
}

std::vector<Descriptor> OpenFoldersBeneath(const Descriptor& folder, const std::string& root,
                                           const std::vector<std::string>& elements) {
    std::vector<Descriptor> folders;
    folders.emplace_back(fcntl(folder.Get(), F_DUPFD_CLOEXEC, 0));
    if (!folders.back().Valid()) Error::ThrowLastError("cannot open " + root);
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        const int next = OpenSubfolder(folders.back().Get(), elements[i]);
        if (next < 0) {
            if (errno == ENOENT) break;
            ThrowAtFolder(folders.back().Get(), elements[i], Named(root, elements, i + 1));
        }
        folders.emplace_back(next);
    }
    return folders;
}

bool DeleteBeneath(const Descriptor& folder, const std::string& root,
                   const std::vector<std::string>& elements, bool pruneFolders) {
    const std::vector<Descriptor> folders = OpenFoldersBeneath(folder, root, elements);
    if (folders.size() < elements.size()) return false;  // a folder on the way is missing
    const int parent = folders.back().Get();
    const std::string path = Named(root, elements, elements.size());
    struct stat status {};
    if (fstatat(parent, elements.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        ThrowAt("cannot delete", path);
    }
    if (S_ISLNK(status.st_mode)) ThrowLink(path);
    if (S_ISDIR(status.st_mode)) {
        throw BadPathException("cannot delete " + path + ": it is a folder, not a file");
    }
    if (unlinkat(parent, elements.back().c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        ThrowAt("cannot delete", path);
    }
    // Deepest first; a folder that is not empty, or cannot go, ends the pruning.
    for (std::size_t k = folders.size() - 1; pruneFolders && k > 0; --k) {
        if (unlinkat(folders[k - 1].Get(), elements[k - 1].c_str(), AT_REMOVEDIR) != 0) break;
    }
    return true;
}

}  // namespace qrn::file::posix
