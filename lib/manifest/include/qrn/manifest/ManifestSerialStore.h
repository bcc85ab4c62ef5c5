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

// The publications one serial counts: those of one package signed with one key on one channel.
// Pinning a newer version (channel empty) then never locks a client out of an older current
// one, and one key's manifests never raise another's serials. The documents without a channel
// are also bounded by the channels of their key: pinning a version older than the current one
// accepted is a downgrade.
struct SerialStream {
    // Base64, as trusted.
    std::string publicKey;
    std::string partnerId;
    std::string packageId;
    // "current", or empty for the document of a pinned version.
    std::string channel;
};

// Remembers, per stream, the serial of the newest signed package manifest a client accepted,
// in one small JSON file. Entries written before streams had keys and channels hold one serial
// per package; they still bound the documents without a channel of every key (no document
// signed then names a channel, so none of them can pass for a current one now). Every operation takes an exclusive lock on a file
// beside it, so threads and processes sharing the file see one order; the file is replaced
// durably (file::ReplaceFileDurably), so a crash leaves the old or the new record.
class ManifestSerialStore {
public:
    // `file`: an absolute path. Its folder is made when first written.
    explicit ManifestSerialStore(std::string file);

    // The configured path (absolute, or relative to the user's application-data folder) as an
    // absolute one. Thread-safe.
    static std::string Resolve(const std::string& configured);

    // The newest serial accepted on the stream; 0 when none. Thread-safe.
    std::uint64_t Newest(const SerialStream& stream) const;

    // Records `serial` when it is newer than the stream's, all under the lock, and returns the
    // stream's serial before. Thread-safe.
    std::uint64_t Advance(const SerialStream& stream, std::uint64_t serial) const;

    const std::string& File() const { return file_; }

private:
    const std::string file_;
};

}  // namespace qrn
