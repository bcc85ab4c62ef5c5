#pragma once

#include <utility>

#include <unistd.h>

#include "posix/Gate.h"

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
