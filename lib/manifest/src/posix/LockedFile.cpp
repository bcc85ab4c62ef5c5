#include "LockedFile.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/manifest/ManifestSerialStore.h"

namespace qrn::posix {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw ManifestSerialStoreException("cannot " + what + " " + path + ": " + std::strerror(errno));
}

// Closes a descriptor on every path out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now, so that a failing close is seen.
    void Close(const std::string& path) {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) Fail("write", path);
    }

private:
    int fd_;
};

void SyncFolder(const std::string& folder) {
    Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) Fail("sync", folder);
}

}  // namespace

LockedFile::LockedFile(std::string file, bool exclusive) : file_(std::move(file)) {
    const std::string folder = boost::filesystem::path(file_).parent_path().string();
    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error) {
        throw ManifestSerialStoreException("cannot create " + folder + ": " + error.message());
    }
    const std::string lock = file_ + ".lock";
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) Fail("open", lock);
    int locked;
    do {
        locked = ::flock(lockFd_, exclusive ? LOCK_EX : LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        ::close(lockFd_);
        Fail("lock", lock);
    }
}

LockedFile::~LockedFile() {
    // Closing the descriptor releases the lock.
    ::close(lockFd_);
}

std::string LockedFile::Read(std::size_t maxBytes) const {
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
        if (errno == ENOENT) return {};
        Fail("open", file_);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("read", file_);
        if (got == 0) return text;
        if (text.size() + static_cast<std::size_t>(got) > maxBytes) {
            throw ManifestSerialStoreException(file_ + " is larger than " +
                                               std::to_string(maxBytes) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void LockedFile::Replace(const std::string& text) const {
    // One writer at a time holds the exclusive lock, so one temporary name suffices.
    const std::string temp = file_ + ".tmp";
    Descriptor fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) Fail("create", temp);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) Fail("write", temp);
        done += static_cast<std::size_t>(wrote);
    }
    if (::fsync(fd.Get()) != 0) Fail("sync", temp);
    fd.Close(temp);
    if (::rename(temp.c_str(), file_.c_str()) != 0) Fail("replace", file_);
    SyncFolder(boost::filesystem::path(file_).parent_path().string());
}

}  // namespace qrn::posix
