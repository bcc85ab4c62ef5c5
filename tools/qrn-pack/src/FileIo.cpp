/*
 * Reads files in blocks, writes them in full and replaces them by rename, turning failed opens,
 * reads and writes into a PublishException with the path and the system's error text. UniqueFd
 * holds the descriptor meanwhile; its destructor ignores a failing close, so code that writes
 * calls Close to learn of one. ReadFile is ReadBlocks with a sink that appends.
 */
#include "FileIo.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qrn/publish/Publisher.h"

namespace qrn::publish::io {
namespace {

// Large enough to keep system calls rare on a 1 GiB file, small enough for any machine.
constexpr std::size_t kBlockSize = 1024 * 1024;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
    throw PublishException(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // On self-assignment, closing first would destroy the very descriptor that is to be kept.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.Release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::Close(const std::string& path) {
    // Released before closing, so the destructor does not close the same number again when Fail
    // throws.
    const int fd = Release();
    if (fd >= 0 && ::close(fd) != 0) Fail("cannot write", path, errno);
}

std::uint64_t ReadBlocks(const std::string& source,
                         const std::function<void(const unsigned char*, std::size_t)>& sink) {
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) Fail("cannot open", source, errno);
    std::vector<unsigned char> buffer(kBlockSize);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            Fail("cannot read", source, errno);
        }
        if (n == 0) break;
        // The buffer is reused for the next block, so a sink must not keep the pointer.
        sink(buffer.data(), static_cast<std::size_t>(n));
        total += static_cast<std::uint64_t>(n);
    }
    return total;
}

void WriteAll(int fd, const unsigned char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            Fail("cannot write", path, errno);
        }
        // One write may take fewer bytes than asked: of 10 bytes with 4 taken, the next round
        // offers the remaining 6.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void WriteFileAtomically(const std::string& path, const std::string& content, unsigned mode) {
    // A fresh name that nothing can have planted a link at: made new (O_EXCL), never followed.
    std::string name = path + ".tmp-XXXXXX";
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    const std::string& temporary = name;
    if (fd.Get() < 0) Fail("cannot create", temporary, errno);
    try {
        // mkostemp makes the file with mode 0600; the wanted mode is set before the file appears
        // under its final name.
        if (::fchmod(fd.Get(), mode) != 0) Fail("cannot write", temporary, errno);
        WriteAll(fd.Get(), reinterpret_cast<const unsigned char*>(content.data()), content.size(),
                 temporary);
        // Closed before the rename, so a write error reported only at close leaves the old file in
        // place.
        fd.Close(temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) Fail("cannot replace", path, errno);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

std::string ReadFile(const std::string& path) {
    std::string content;
    ReadBlocks(path, [&](const unsigned char* data, std::size_t size) {
        content.append(reinterpret_cast<const char*>(data), size);
    });
    return content;
}

}  // namespace qrn::publish::io
