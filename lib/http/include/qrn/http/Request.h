#pragma once

#include <memory>
#include <optional>

#include "qrn/http/Params.h"
#include "qrn/http/Proxy.h"
#include "qrn/http/Status.h"

namespace qrn::http {

// One HTTP request that can be reset and run again. Never throws from its operations: every
// outcome is a Status.
class Request {
public:
    Request() = default;
    Request(const Params& params, std::shared_ptr<Proxy> proxy)
        : params_(params), proxy_(std::move(proxy)) {}
    virtual ~Request() = default;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Runs the whole transfer on the calling thread; returns the final status. A request that
    // already ran (or was aborted) returns its status without a transfer. One caller at a time.
    virtual Status GetResponse() = 0;
    // Thread-safe.
    virtual Status GetStatus() const = 0;
    // Stops the request before or during its transfer. Thread-safe.
    virtual void Abort() = 0;
    // New parameters and proxy for another run; false (nothing changed) while running.
    // Thread-safe.
    virtual bool Reset(const Params& params, std::shared_ptr<Proxy> proxy) = 0;

protected:
    std::optional<Params> params_;
    std::shared_ptr<Proxy> proxy_;
};

}  // namespace qrn::http
