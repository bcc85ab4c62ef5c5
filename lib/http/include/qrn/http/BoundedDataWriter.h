#pragma once

#include <exception>
#include <memory>

#include "qrn/file/BoundedData.h"
#include "qrn/http/WriteCallback.h"

namespace qrn::http {

// Writes the body into a bounded window of a file (a memory map or a write cache). Bytes beyond
// the window give DataOutOfRange, an allocation failure OutOfMemory, a short write WriteFailed.
// Not thread-safe (one transfer at a time).
class BoundedDataWriter : public WriteCallback {
public:
    explicit BoundedDataWriter(std::shared_ptr<file::BoundedData> data) : data_(std::move(data)) {}

    Status Write(const void* bytes, std::size_t count) override;

    const std::shared_ptr<file::BoundedData>& GetData() const { return data_; }
    // The InsufficientSpaceException behind the last WriteFailed, if that was the cause: a
    // volume that fills up while a file is written is not the server's fault.
    const std::exception_ptr& SpaceFailure() const { return spaceFailure_; }

protected:
    std::shared_ptr<file::BoundedData> data_;
    std::exception_ptr spaceFailure_;
};

}  // namespace qrn::http
