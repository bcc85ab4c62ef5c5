#pragma once

#include <cstdint>
#include <memory>

#include "qrn/file/MemoryMappedData.h"

namespace qrn::file {
class OperationContext;
}

namespace qrn::file::posix {

// A shared read-write map of [begin, end] of an open descriptor. Accesses to the mapped pages
// run under SigBusHandler, so a file that shrinks under the map yields InvalidMapException.
class MemoryMappedDataImpl : public MemoryMappedData {
public:
    MemoryMappedDataImpl(int descriptor, std::shared_ptr<OperationContext> context,
                         std::uint64_t begin, std::uint64_t end);
    ~MemoryMappedDataImpl() override;
    MemoryMappedDataImpl(const MemoryMappedDataImpl&) = delete;
    MemoryMappedDataImpl& operator=(const MemoryMappedDataImpl&) = delete;

    std::uint64_t GetPointer() override;
    void SetPointer(std::uint64_t position) override;
    std::size_t Read(Block& block, std::size_t count) override;
    std::size_t Write(const void* bytes, std::size_t count) override;
    const std::uint8_t* Read(std::size_t count) override;
    const std::uint8_t* ReadAll() override;
    void ProcessAll(const ProcessFunction& f) override;
    void Fetch() override;
    void Flush() override;

private:
    static std::uint64_t PageSize();
    std::uint8_t* WindowStart() const { return mapping_ + pageOffset_; }

    // Offset of the window's first byte within its first page.
    std::uint64_t pageOffset_ = 0;
    // Relative to the lower bound.
    std::uint64_t position_ = 0;
    std::uint8_t* mapping_ = nullptr;
    std::size_t mappedLength_ = 0;
    std::shared_ptr<OperationContext> context_;
};

}  // namespace qrn::file::posix
