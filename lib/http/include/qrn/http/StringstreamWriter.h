#pragma once

#include <sstream>

#include "qrn/http/WriteCallback.h"

namespace qrn::http {

// Appends the body to a string stream it does not own. Not thread-safe (one transfer at a time).
class StringstreamWriter : public WriteCallback {
public:
    explicit StringstreamWriter(std::stringstream& stream) : stream_(stream) {}

    // (Succeeded, count), or (WriteFailed, 0) when the stream has failed.
    Status Write(const void* bytes, std::size_t count) override;

private:
    std::stringstream& stream_;
};

}  // namespace qrn::http
