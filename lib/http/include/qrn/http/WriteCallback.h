#pragma once

#include <cstddef>

#include "qrn/http/Status.h"

namespace qrn::http {

// Receives the body of a response. Write returns state Succeeded with the count accepted, or a
// failure state; a count below `count` stops the transfer. Must not throw.
class WriteCallback {
public:
    virtual ~WriteCallback() = default;
    virtual Status Write(const void* bytes, std::size_t count) = 0;
};

}  // namespace qrn::http
