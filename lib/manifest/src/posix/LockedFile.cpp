/*
 * Guards a small file with a lock held from construction to destruction, and reads or replaces it
 * in between. A caller that reads, changes and replaces the text within one exclusive object
 * cannot overwrite the change of another that goes through the same lock.
 */
#include "LockedFile.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/file/DurableReplace.h"
#include "qrn/manifest/ManifestSerialStore.h"

namespace qrn::posix {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw ManifestSerialStoreException("cannot " + what + " " + path + ": " + std::strerror(errno));
}

// Closes a descriptor on every path out.
class Descriptor {
public:
    // Takes ownership of the descriptor; a negative one, from a failed open, is accepted and never
    // closed.
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

LockedFile::LockedFile(std::string file, bool exclusive) : file_(std::move(file)) {
    const std::string folder = boost::filesystem::path(file_).parent_path().string();
    boost::system::error_code error;
    boost::filesystem::create_directories(folder, error);
    if (error) {
        throw ManifestSerialStoreException("cannot create " + folder + ": " + error.message());
    }
    const std::string lock = file_ + ".lock";
    // The lock file is created once and then reused. O_CLOEXEC keeps a program started meanwhile
    // from inheriting the descriptor and with it the lock.
    lockFd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) Fail("open", lock);
    int locked;
    do {
        // Waits until the lock is free; a signal may interrupt the wait, which is then started
        // again.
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

std::optional<std::string> LockedFile::Read(std::size_t maxBytes) const {
    Descriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) {
        // Only a missing file gives no value; an empty one gives an empty string.
        if (errno == ENOENT) return std::nullopt;
        Fail("open", file_);
    }
    struct stat info {};
    // Asks about the open descriptor, not the path, so the file checked is the one read below.
    if (::fstat(fd.Get(), &info) != 0) Fail("read", file_);
    if (!S_ISREG(info.st_mode)) {
        throw ManifestSerialStoreException(file_ + " is not a regular file");
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("read", file_);
        if (got == 0) return text;
        // Checked before appending, so the text never grows past the limit; exactly maxBytes is
        // still accepted. With a limit of 10000, reads of 8192 and 1808 bytes pass, and one more
        // byte throws.
        if (text.size() + static_cast<std::size_t>(got) > maxBytes) {
            throw ManifestSerialStoreException(file_ + " is larger than " +
                                               std::to_string(maxBytes) + " bytes");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void LockedFile::Replace(const std::string& text) const {
    // One writer at a time holds the exclusive lock.
    try {
        file::ReplaceFileDurably(file_, text);
    } catch (const std::system_error& e) {
        throw ManifestSerialStoreException(std::string(e.what()));
    }
}

}  // namespace qrn::posix
