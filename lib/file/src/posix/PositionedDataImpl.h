#pragma once

#include <cstdint>
#include <memory>

#include "qrn/file/MemoryMappedData.h"

#include "posix/Descriptor.h"

namespace qrn::file {
class OperationContext;
}

namespace qrn::file::posix {

class MemoryMappedDataImpl;

// A window of a file written with positioned writes and read through a map made when first
// needed. Written pages go straight into the page cache: no zero-fill, no page faults and no
// unmapping of a writable map, which dominate writing through a map into fresh pages.
class PositionedDataImpl : public MemoryMappedData {
public:
    // Shares the file's descriptor, so the window may outlive the file object.
    PositionedDataImpl(std::shared_ptr<const GatedDescriptor> descriptor,
                       std::shared_ptr<OperationContext> context, std::uint64_t begin,
                       std::uint64_t end);
    ~PositionedDataImpl() override;
    PositionedDataImpl(const PositionedDataImpl&) = delete;
    PositionedDataImpl& operator=(const PositionedDataImpl&) = delete;

    std::uint64_t GetPointer() override;
    void SetPointer(std::uint64_t position) override;
    std::size_t Read(Block& block, std::size_t count) override;
    std::size_t Write(const void* bytes, std::size_t count) override;
    const std::uint8_t* Read(std::size_t count) override;
    const std::uint8_t* ReadAll() override;
    void ProcessAll(const ProcessFunction& f) override;
    // Positioned reads into a small buffer: page-cached bytes arrive several times faster so
    // than through a map, and nothing is mapped.
    void ProcessPieces(const ProcessFunction& f) override;
    // Nothing to load: bytes reach the file as they are written.
    void Fetch() override {}
    // Writes the window's pages to the device and waits for them.
    void Flush() override;

private:
    MemoryMappedDataImpl& View();

    std::shared_ptr<const GatedDescriptor> file_;
    int descriptor_ = -1;
    // Absolute offset of the next byte.
    std::uint64_t position_;
    std::shared_ptr<OperationContext> context_;
    std::unique_ptr<MemoryMappedDataImpl> view_;
};

}  // namespace qrn::file::posix
