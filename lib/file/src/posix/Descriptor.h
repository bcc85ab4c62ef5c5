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

// A gate that lets two callers through at a time and puts the others to sleep until one leaves.
// Put before a call that takes an inode's lock in the kernel (a write into a file, creating a
// file in a folder): the kernel's waiters for that lock spin on the other cores while the
// holder works, and on a machine of many cores most of a download's CPU went to that spinning.
// With the gate one caller waits in the kernel, ready to take the lock the moment it is free.
class Gate {
public:
    class Pass {
    public:
        explicit Pass(Gate& gate) : gate_(gate) {
            std::unique_lock<std::mutex> lock(gate_.mutex_);
            gate_.free_.wait(lock, [this] { return gate_.passing_ < kPermits; });
            ++gate_.passing_;
        }
        ~Pass() {
            {
                const std::lock_guard<std::mutex> lock(gate_.mutex_);
                --gate_.passing_;
            }
            gate_.free_.notify_one();
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        Gate& gate_;
    };

private:
    // The caller at work and the one next in line.
    static constexpr int kPermits = 2;

    std::mutex mutex_;
    std::condition_variable free_;
    int passing_ = 0;
};

// A descriptor with the gate of the calls on it that take its inode's lock: the writes of a
// file's windows, the files created in a folder.
class GatedDescriptor : public Descriptor {
public:
    GatedDescriptor() = default;
    explicit GatedDescriptor(Descriptor descriptor) : Descriptor(std::move(descriptor)) {}
    using Descriptor::operator=;

    Gate& GetGate() const { return gate_; }

private:
    mutable Gate gate_;
};

}  // namespace qrn::file::posix
