#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace qrn::file::posix {

// Owns one file descriptor and closes it when it goes, also when a constructor that opened it
// throws halfway. Move-only.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The descriptor of a file whose windows write into it side by side, with the gate their writes
// pass. The kernel takes the file's own lock for every write; its waiters spin on the other
// cores while the holder copies, and on a machine of many cores most of a large download's CPU
// went to that spinning. The gate lets one write wait in the kernel behind the one copying, so
// the lock still passes on at once, and puts the other writers to sleep.
class WindowedDescriptor : public Descriptor {
public:
    using Descriptor::operator=;

    class Pass {
    public:
        explicit Pass(const WindowedDescriptor& file) : file_(file) {
            std::unique_lock<std::mutex> lock(file_.mutex_);
            file_.free_.wait(lock, [this] { return file_.passing_ < kPermits; });
            ++file_.passing_;
        }
        ~Pass() {
            {
                const std::lock_guard<std::mutex> lock(file_.mutex_);
                --file_.passing_;
            }
            file_.free_.notify_one();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        const WindowedDescriptor& file_;
    };

private:
    // The write copying and the one next in line.
    static constexpr int kPermits = 2;

    mutable std::mutex mutex_;
    mutable std::condition_variable free_;
    mutable int passing_ = 0;
};

}  // namespace qrn::file::posix
