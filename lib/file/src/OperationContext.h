#pragma once

#include <memory>
#include <mutex>

namespace qrn::file {

// The one file-system-wide lock: serialises locked file operations with the IO of shared files
// opened with a context. Recursive because a locked operation may call another on its thread.
class OperationContext {
public:
    // Thread-safe.
    static std::shared_ptr<OperationContext> Create();

    std::recursive_mutex& Mutex() { return mutex_; }

private:
    OperationContext() = default;

    std::recursive_mutex mutex_;
};

// Holds the context's mutex for its lifetime; does nothing for a null context.
class OperationLock {
public:
    explicit OperationLock(OperationContext* context) : context_(context) {
        if (context_) context_->Mutex().lock();
    }
    explicit OperationLock(const std::shared_ptr<OperationContext>& context)
        : OperationLock(context.get()) {}
    ~OperationLock() {
        if (context_) context_->Mutex().unlock();
    }
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

private:
    OperationContext* context_;
};

}  // namespace qrn::file
