#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"

namespace qrn::file::posix {

// A file descriptor restricted to a byte window.
class SharedFileImpl : public SharedFile {
public:
    // Opens Join(root, relative) as type says; the root must exist.
    SharedFileImpl(const Filesystem& filesystem, const std::string& root,
                   const std::string& relative, OpenType type,
                   std::shared_ptr<OperationContext> context, std::uint64_t lower,
                   std::uint64_t upper);
    // Opens an existing file again.
    SharedFileImpl(const std::string& absolutePath, std::shared_ptr<OperationContext> context,
                   std::uint64_t lower, std::uint64_t upper);
    ~SharedFileImpl() override;

    std::uint64_t GetPointer() override;
    void SetPointer(std::uint64_t position) override;
    std::size_t Read(Block& block, std::size_t count) override;
    std::size_t Write(const void* bytes, std::size_t count) override;
    std::uint64_t Size() override;
    bool Allocate(std::uint64_t size) override;
    bool AllowExecute() override;
    bool DenyExecute() override;
    std::shared_ptr<MemoryMappedData> CreateMemoryMap(std::uint64_t begin,
                                                      std::uint64_t end) override;
    std::shared_ptr<MemoryMappedData> CreatePositionedData(std::uint64_t begin,
                                                           std::uint64_t end) override;
    std::shared_ptr<SharedFile> Clone(std::uint64_t begin, std::uint64_t end) override;
    void Flush() override;

    using SharedFile::Clone;
    using SharedFile::CreateMemoryMap;

    const std::string& GetPath() const { return path_; }

private:
    // Sets descriptor_; false with errno set when the file cannot be opened.
    bool TryOpen(int flags);
    void Open(int flags);
    bool ToggleMask(mode_t mask, bool set);

    int descriptor_ = -1;
    std::string path_;
};

}  // namespace qrn::file::posix
