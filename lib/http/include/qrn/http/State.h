#pragma once

#include <cstdint>
#include <ostream>

namespace qrn::http {

// Outcome of one request, one byte; streamed as its decimal number.
enum class State : std::uint8_t {
    NotStarted = 0,
    Running = 1,
    Succeeded = 2,
    Aborted = 3,
    BadRequest = 4,
    NameNotResolved = 5,
    ConnectionFailed = 6,
    HttpClientError = 7,
    HttpServerError = 8,
    ConnectionBroken = 9,
    WriteFailed = 10,
    DataOutOfRange = 11,
    TimedOut = 12,
    OutOfMemory = 13,
    OtherFailure = 14,
    TlsFailure = 15,
    // A redirect was not followed: to a URL with user information, or to an origin the
    // request's parameters do not allow.
    RedirectRefused = 16,
};

// The state a finished libcurl transfer ends in for a non-zero libcurl code (0 gives Succeeded).
// `httpResponseCode` separates client from server errors. Thread-safe.
State StateFromCurlCode(int curlCode, std::int64_t httpResponseCode);

inline std::ostream& operator<<(std::ostream& out, State state) {
    return out << static_cast<unsigned>(state);
}

}  // namespace qrn::http
