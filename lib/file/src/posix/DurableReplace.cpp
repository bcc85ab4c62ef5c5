/*
 * Replaces a file's content by writing and syncing a temporary file, then renaming it over the
 * path, so that the path names either the old text or the complete new one. A last sync of the
 * folder makes the rename itself durable.
 */
#include "qrn/file/DurableReplace.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "posix/Descriptor.h"

namespace qrn::file {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), "cannot " + what + " " + path);
}

void WriteAll(int fd, const std::string& text, const std::string& path) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) Fail("write", path);
        // A write may take only part of the text: if 4 of 10 bytes went out, the next call starts
        // at offset 4 with 6 left.
        done += static_cast<std::size_t>(wrote);
    }
}

}  // namespace

void ReplaceFileDurably(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    try {
        posix::Descriptor fd(
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd.Valid()) Fail("create", temp);
        WriteAll(fd.Get(), text, temp);
        // Without it a crash soon after the rename may leave the new name on an empty file.
        if (::fsync(fd.Get()) != 0) Fail("sync", temp);
        fd.Reset();
        if (::rename(temp.c_str(), path.c_str()) != 0) Fail("replace", path);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    const posix::Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Throws although `path` already has the new text, since the rename is done.
    if (!dir.Valid() || ::fsync(dir.Get()) != 0) Fail("sync", folder);
}

}  // namespace qrn::file
