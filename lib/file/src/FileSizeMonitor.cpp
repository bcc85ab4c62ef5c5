#include "FileSizeMonitor.h"

namespace qrn::file {

void FileSizeMonitor::UpdateProjectedFileSize(std::uint64_t value) {
    {
        std::lock_guard lock(mutex_);
        if (value <= projectedFileSize_) return;
        projectedFileSize_ = value;
    }
    changed_.notify_all();
}

std::uint64_t FileSizeMonitor::GetProjectedFileSize() const {
    std::lock_guard lock(mutex_);
    return projectedFileSize_;
}

bool FileSizeMonitor::WaitForProjectedFileSize(std::uint64_t size,
                                               std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return changed_.wait_until(lock, deadline, [&] { return projectedFileSize_ >= size; });
}

}  // namespace qrn::file
