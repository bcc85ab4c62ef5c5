#pragma once

#include <cstdint>
#include <functional>

namespace qrn {

// Tells listeners in this process that the state or the error of a transfer changed, so that a
// poller of statuses can look at once instead of at its next interval. It says nothing of which
// transfer, nor what changed: a listener asks the service. Thread-safe.
class TransferStatusSignal {
public:
    using Listener = std::function<void()>;
    using Token = std::uint64_t;

    // `listener` runs on the thread that changed a status, under that transfer's lock: it must
    // return quickly and call nothing of the service.
    static Token Listen(Listener listener);
    // Once this returns, `token`'s listener is neither running nor called again.
    static void Forget(Token token);
    // Calls every listener.
    static void Raise();
};

}  // namespace qrn
