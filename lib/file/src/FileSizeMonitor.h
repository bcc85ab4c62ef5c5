#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qrn::file {

// How far one file is known to be written contiguously. Write caches of the file wait on it so
// that the file only grows at its end. All operations are thread-safe.
class FileSizeMonitor {
public:
    // Raises the projected size to value when larger (it never decreases) and wakes the waiters.
    void UpdateProjectedFileSize(std::uint64_t value);
    std::uint64_t GetProjectedFileSize() const;
    // Waits until the projected size reaches at least size or the limit passes; returns whether
    // it was reached.
    bool WaitForProjectedFileSize(std::uint64_t size, std::chrono::milliseconds limit);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Guarded by mutex_.
    std::uint64_t projectedFileSize_ = 0;
};

}  // namespace qrn::file
