#pragma once

#include "qrn/events/TransferStatus.h"

namespace qrn {

// What a client of the monitor is told, always on the monitor's thread and without the
// monitor's lock held (so a callback may subscribe again).
class TransferMonitorCallback {
public:
    virtual ~TransferMonitorCallback() = default;
    // The transfer goes on; it stays subscribed.
    virtual void OnTransferUpdate(const TransferStatus& status) = 0;
    // The transfer reached Initialized; it is unsubscribed.
    virtual void OnTransferInitialize(const TransferStatus& status) = 0;
    // The transfer waits for a retry; it is unsubscribed.
    virtual void OnTransferRetryableError(const TransferStatus& status) = 0;
    // The transfer ended, or failed for good; it is unsubscribed.
    virtual void OnTransferEnd(const TransferStatus& status) = 0;
};

}  // namespace qrn
