#pragma once

#include <cstdint>

namespace qrn {

// Kinds of event as flags; a set of them is a mask.
enum class EventType : std::int32_t {
    None = 0,
    Transfer = 1,          // transfer events: log lines and posts to the events endpoint
    WorkError = 2,         // a work completed with RetryableError or Error
    WorkRetry = 4,         // a simple work is about to retry
    WorkComplete = 8,      // a work completed with any other result
    Notable = 16,          // added to 2, 4 or 8 for works that asked for notable logging
    TransferSummary = 32,  // transfer requests, posted to the transfer analytics endpoint
};

constexpr EventType operator|(EventType a, EventType b) {
    return static_cast<EventType>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}

// True when the two share at least one bit.
constexpr bool operator&(EventType a, EventType b) {
    return (static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b)) != 0;
}

}  // namespace qrn
