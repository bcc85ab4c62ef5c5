#pragma once

#include <condition_variable>
#include <mutex>

namespace qrn::file::posix {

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

}  // namespace qrn::file::posix
