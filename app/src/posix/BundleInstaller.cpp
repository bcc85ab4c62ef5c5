#include "qrn/updater/posix/BundleInstaller.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <boost/filesystem.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrn::updater::posix {

namespace {

namespace fs = boost::filesystem;

// Closes a descriptor when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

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

struct ReadDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The elements of a member's name, refusing what could leave the folder it is unpacked into.
std::vector<std::string> MemberElements(const std::string& name, const std::string& archiveName) {
    std::vector<std::string> elements;
    if (!name.empty() && name[0] == '/') {
        throw InstallError("the archive " + archiveName +
                           " has a member with an absolute name: " + name);
    }
    std::size_t begin = 0;
    while (begin <= name.size()) {
        auto end = name.find('/', begin);
        if (end == std::string::npos) end = name.size();
        const std::string element = name.substr(begin, end - begin);
        if (element == "..") {
            throw InstallError("the archive " + archiveName +
                               " has a member that leaves its folder: " + name);
        }
        if (!element.empty() && element != ".") elements.push_back(element);
        begin = end + 1;
    }
    if (elements.empty())
        throw InstallError("the archive " + archiveName + " has a nameless member");
    return elements;
}

std::string Joined(const std::vector<std::string>& elements) {
    std::string path;
    for (const std::string& element : elements) path += (path.empty() ? "" : "/") + element;
    return path;
}

// Whether the link `linkElements` pointing at `target` stays in the bundle folder `bundle`. The
// names decide: a relative target whose ".." elements all come first goes up from the link's
// own folder (never reached through a link: none is unpacked through one) and then only down,
// through folders or links that stay inside themselves. A ".." after a name could climb out of
// wherever a link there leads, so it is refused.
bool LinkStaysInBundle(const std::vector<std::string>& linkElements, const std::string& target,
                       const std::string& bundle) {
    if (target.empty() || target[0] == '/') return false;
    std::vector<std::string> resolved(linkElements.begin(), linkElements.end() - 1);
    bool descended = false;
    std::size_t begin = 0;
    while (begin <= target.size()) {
        auto end = target.find('/', begin);
        if (end == std::string::npos) end = target.size();
        const std::string element = target.substr(begin, end - begin);
        if (element == "..") {
            if (resolved.empty() || descended) return false;
            resolved.pop_back();
        } else if (!element.empty() && element != ".") {
            resolved.push_back(element);
            descended = true;
        }
        begin = end + 1;
    }
    // Within the bundle: below its folder, not the folder itself.
    return resolved.size() >= 2 && resolved[0] == bundle;
}

// Unpacks the archive read from `fd` into `folder` (a fresh folder without links in its path)
// with libarchive, in this process. Only folders, regular files and links that stay inside
// `bundle` are made; a device, a FIFO, a socket, a set-user or set-group bit, a name that leaves
// the folder or a link that leaves the bundle refuses the whole archive. No owner is restored,
// and nothing is written through a link already unpacked.
void Unpack(int fd, const std::string& archiveName, const fs::path& folder,
            const std::string& bundle) {
    std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) throw InstallError("cannot unpack " + archiveName + ": no memory");
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    archive_read_support_format_gnutar(reader.get());
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const auto failed = [&](archive* a, const std::string& what) {
        const char* text = archive_error_string(a);
        return InstallError("cannot unpack " + archiveName + ": " + what +
                            (text ? std::string(": ") + text : std::string()));
    };
    if (archive_read_open_fd(reader.get(), fd, 64 * 1024) != ARCHIVE_OK) {
        throw failed(reader.get(), "not a readable archive");
    }
    for (;;) {
        archive_entry* entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF) break;
        if (next != ARCHIVE_OK) throw failed(reader.get(), "a damaged member header");
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        const std::vector<std::string> elements = MemberElements(name, archiveName);
        const auto refuse = [&](const std::string& why) {
            return InstallError("the archive " + archiveName + " is refused: " + name + " " + why);
        };
        const mode_t type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            const std::vector<std::string> target = MemberElements(hardlink, archiveName);
            if (target.size() < 2 || target[0] != bundle) throw refuse("links out of the bundle");
            archive_entry_set_hardlink(entry, (folder / Joined(target)).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!LinkStaysInBundle(elements, target ? target : "", bundle)) {
                throw refuse("links out of the bundle");
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            throw refuse("is a device, a FIFO or a socket");
        }
        if ((archive_entry_perm(entry) & (S_ISUID | S_ISGID)) != 0) {
            throw refuse("has a set-user or set-group bit");
        }
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_set_pathname(entry, (folder / Joined(elements)).c_str());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            throw failed(writer.get(), "cannot make " + name);
        }
        if (archive_entry_size(entry) > 0 && !hardlink) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF) break;
                if (read != ARCHIVE_OK) throw failed(reader.get(), "cannot read " + name);
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    throw failed(writer.get(), "cannot write " + name);
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            throw failed(writer.get(), "cannot finish " + name);
        }
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw failed(writer.get(), "cannot finish the folders");
    }
}

// Puts `staged` in the place of `target`. Where a previous bundle is there the two change places
// in one step, so that a crash leaves one bundle or the other at `target`, never none; the
// previous one is then at `staged`. Two renames only where the file system cannot exchange.
void Swap(const fs::path& staged, const fs::path& target, bool hadPrevious,
          const fs::path& previous) {
    if (hadPrevious) {
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
            return;
        }
        if (errno != EINVAL && errno != ENOSYS) {
            throw InstallError("cannot put the new bundle in the place of " + target.string() +
                               ": " + std::strerror(errno));
        }
        fs::rename(target, previous);
        try {
            fs::rename(staged, target);
        } catch (...) {
            fs::rename(previous, target);
            throw;
        }
        return;
    }
    fs::rename(staged, target);
}

// The archive `path`, opened once: a link or anything but a regular file is refused.
Descriptor OpenArchive(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.Get() < 0) {
        throw InstallError("cannot open the archive " + path + ": " + std::strerror(errno));
    }
    struct stat status {};
    if (::fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        throw InstallError("the archive " + path + " is not a regular file");
    }
    return fd;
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
                              const std::string& bundleName, const std::string& keep,
                              const ArchiveCheck& check) {
    const fs::path target = fs::path(installFolder) / bundleName;
    try {
        const Descriptor archiveFd = OpenArchive(archive);
        if (check) {
            check(archiveFd.Get());
            if (::lseek(archiveFd.Get(), 0, SEEK_SET) != 0) {
                throw InstallError("cannot read the archive " + archive + " again");
            }
        }
        const StagingFolder staging(installFolder, bundleName);
        // Without links in its path, so that libarchive's refusal of links applies below it.
        const fs::path unpacked = fs::canonical(staging.Path()) / "unpacked";
        fs::create_directory(unpacked);
        Unpack(archiveFd.Get(), archive, unpacked, bundleName);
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
            Swap(staged, target, fs::exists(fs::symlink_status(target)),
                 staging.Path() / "previous");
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
