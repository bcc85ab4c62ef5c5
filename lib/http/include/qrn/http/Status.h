#pragma once

#include <cstdint>
#include <string>

#include "qrn/http/State.h"

namespace qrn::http {

// Outcome, timings and diagnostics of one request; a plain value. Member names are the keys under
// which status data writes them.
struct Status {
    Status() = default;
    Status(State state, std::uint64_t bytesWritten) : state(state), bytesWritten(bytesWritten) {}

    State state = State::NotStarted;
    // Body bytes accepted by the write callback.
    std::uint64_t bytesWritten = 0;
    // Last HTTP response code, 0 when none.
    std::int64_t httpResponseCode = 0;
    // Address of the server actually connected.
    std::string ip;
    // Description of the proxy configuration in force.
    std::string proxyConfig;
    // Proxy used for this URL, empty for a direct connection.
    std::string proxyUrl;
    std::string errorSummary;
    // libcurl's own text for the failure.
    std::string errorDetails;
    // What went wrong in plain words for the person at the terminal, when the request knows
    // more than its state says (a refused certificate, a refused downgrade); empty otherwise.
    std::string errorCause;
    // A TLS handshake that the network cut short (the connection reset or failed under it),
    // rather than one the peer refused: another attempt may succeed.
    bool handshakeCutShort = false;
    // Each from the start of the request.
    std::uint64_t resolveTimeMs = 0;
    std::uint64_t connectTimeMs = 0;
    std::uint64_t firstByteTimeMs = 0;
    std::uint64_t requestTimeMs = 0;
};

// Whether a request that failed this way fails again however often it is tried: a TLS failure
// other than a handshake the network cut short (a refused certificate, a protocol error or an
// alert of the peer, a refused downgrade).
inline bool IsFinalTlsFailure(const Status& status) {
    return status.state == State::TlsFailure && !status.handshakeCutShort;
}

}  // namespace qrn::http
