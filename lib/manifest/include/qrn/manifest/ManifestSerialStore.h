#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qrn {

// The store cannot be used: damaged (an empty file included: it is only ever replaced whole),
// not a regular file, or not readable or writable. The message names the file, the cause and
// how to recover.
class ManifestSerialStoreException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Remembers, per partner and package, the serial of the newest signed package manifest a
// client accepted, in one small JSON file. Every operation takes an exclusive lock on a file
// beside it, so threads and processes sharing the file see one order; the file is replaced
// durably (file::ReplaceFileDurably), so a crash leaves the old or the new record.
class ManifestSerialStore {
public:
    // `file`: an absolute path. Its folder is made when first written.
    explicit ManifestSerialStore(std::string file);

    // The configured path (absolute, or relative to the user's application-data folder) as an
    // absolute one. Thread-safe.
    static std::string Resolve(const std::string& configured);

    // The newest serial accepted for the package; 0 when none. Thread-safe.
    std::uint64_t Newest(const std::string& partnerId, const std::string& packageId) const;

    // Records `serial` when it is newer than the one stored, all under the lock, and returns the
    // serial stored before. Thread-safe.
    std::uint64_t Advance(const std::string& partnerId, const std::string& packageId,
                          std::uint64_t serial) const;

    const std::string& File() const { return file_; }

private:
    const std::string file_;
};

}  // namespace qrn
