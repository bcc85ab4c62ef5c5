#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qrn::posix {

// A small file read and replaced under an advisory lock on `file + ".lock"` (flock: it also
// orders threads of one process, which open the lock file separately). Holds the lock for its
// lifetime; move-free and not copyable. Failures throw ManifestSerialStoreException.
class LockedFile {
public:
    // Makes the file's folder when missing. `exclusive`: for a Replace; else shared.
    LockedFile(std::string file, bool exclusive);
    ~LockedFile();
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // The whole file, none when it does not exist; refused beyond `maxBytes` and when it is not
    // a regular file.
    std::optional<std::string> Read(std::size_t maxBytes) const;
    // Replaces the file durably (file::ReplaceFileDurably). Needs the exclusive lock.
    void Replace(const std::string& text) const;

private:
    const std::string file_;
    int lockFd_ = -1;
};

}  // namespace qrn::posix
