#include "qrn/file/SharedFile.h"

#include "qrn/file/SequentialWriteCache.h"

#include "FileSizeMonitor.h"
#include "OperationContext.h"

namespace qrn::file {

SharedFile::SharedFile(std::shared_ptr<OperationContext> context, std::uint64_t lower,
                       std::uint64_t upper)
    : BoundedData(lower, upper),
      context_(std::move(context)),
      monitor_(std::make_shared<FileSizeMonitor>()) {}

SharedFile::~SharedFile() = default;

std::shared_ptr<MemoryMappedData> SharedFile::CreateMemoryMap() {
    return CreateMemoryMap(lower_, upper_);
}

std::shared_ptr<SharedFile> SharedFile::Clone() { return Clone(lower_, upper_); }

bool SharedFile::Prepare(std::uint64_t size) {
    return size >= kReserveThreshold ? Allocate(size) : Lengthen(size);
}

std::shared_ptr<SequentialWriteCache> SharedFile::CreateSequentialWriteCache(
    std::uint64_t begin, std::uint64_t end, std::uint64_t waitSeconds) {
    CheckRange(begin, end);
    // Whatever the file holds now counts as written.
    monitor_->UpdateProjectedFileSize(Size());
    return std::make_shared<SequentialWriteCache>(Clone(begin, end), context_, monitor_, begin, end,
                                                  waitSeconds);
}

}  // namespace qrn::file
