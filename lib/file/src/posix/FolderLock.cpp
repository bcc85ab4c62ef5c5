#include "posix/FolderLock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>

#include "qrn/file/Exception.h"

#include "posix/Descriptor.h"

namespace qrn::file::posix {

std::shared_ptr<void> LockFolder(const std::string& root) {
    // An open of its own: flock locks belong to the open, so two holds in one process exclude
    // each other as two processes do.
    auto folder =
        std::make_shared<Descriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder->Valid()) return nullptr;
    int result;
    do {
        result = ::flock(folder->Get(), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) return folder;
    if (errno == EWOULDBLOCK) {
        throw InUseException("the folder " + root + " is being written by another transfer");
    }
    // No locks here (some network file systems): nothing more can be done for the writer.
    return nullptr;
}

}  // namespace qrn::file::posix
