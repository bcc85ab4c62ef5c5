#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"

#include "posix/Descriptor.h"

namespace qrn::file::posix {

// A file descriptor restricted to a byte window.
class SharedFileImpl : public SharedFile {
public:
    // Opens Join(root, relative) as type says; the root must exist. No symbolic link below the
    // root is followed (SymbolicLinkException), so nothing there can redirect the file.
    SharedFileImpl(const Filesystem& filesystem, const std::string& root,
                   const std::string& relative, OpenType type,
                   std::shared_ptr<OperationContext> context, std::uint64_t lower,
                   std::uint64_t upper, mode_t createMode = 0644);
    // Opens the file `original` has open again, with its own position.
    SharedFileImpl(const SharedFileImpl& original, std::shared_ptr<OperationContext> context,
                   std::uint64_t lower, std::uint64_t upper);
    ~SharedFileImpl() override;

    std::uint64_t GetPointer() override;
    void SetPointer(std::uint64_t position) override;
    std::size_t Read(Block& block, std::size_t count) override;
    std::size_t Write(const void* bytes, std::size_t count) override;
    std::uint64_t Size() override;
    bool Allocate(std::uint64_t size) override;
    bool Lengthen(std::uint64_t size) override;
    bool AllowExecute() override;
    bool DenyExecute() override;
    std::shared_ptr<MemoryMappedData> CreateMemoryMap(std::uint64_t begin,
                                                      std::uint64_t end) override;
    std::shared_ptr<MemoryMappedData> CreatePositionedData(std::uint64_t begin,
                                                           std::uint64_t end) override;
    std::shared_ptr<MemoryMappedData> CreateWindow(std::uint64_t begin, std::uint64_t end,
                                                   std::uint64_t waitSeconds) override;
    // From the status read at the open; a clone asks the volume.
    std::uint64_t OpenedSize() override;
    std::shared_ptr<SharedFile> Clone(std::uint64_t begin, std::uint64_t end) override;
    void Flush() override;
    bool StillAtItsPath() override;
    std::vector<Range> Holes() override;

    using SharedFile::Clone;
    using SharedFile::CreateMemoryMap;

    const std::string& GetPath() const { return path_; }

private:
    bool ToggleMask(mode_t mask, bool set);

    // Owned from the moment it is opened, so a constructor failing after the open closes it.
    // Shared with the positioned windows made of it, which may outlive the file object.
    std::shared_ptr<GatedDescriptor> descriptor_ = std::make_shared<GatedDescriptor>();
    std::string path_;
    // Where the file was opened, to find it again by its path.
    std::string root_;
    std::vector<std::string> elements_;
    // The file position is kept here, with positioned reads and writes: no seek per call.
    std::uint64_t position_ = 0;
    std::optional<std::uint64_t> openedSize_;
    // The largest length this object has seen or given the file. Files are lengthened, never
    // shortened, while the transfer holds them: a window below it needs no size query.
    std::atomic<std::uint64_t> knownLength_{0};
    void SawLength(std::uint64_t length);
};

}  // namespace qrn::file::posix
