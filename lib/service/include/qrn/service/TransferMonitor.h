#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/service/TransferMonitorCallback.h"

namespace qrn {

class TransferContract;
class TransferMonitorImpl;

// Polls the subscribed transfers of a contract on a thread of its own and calls the client
// back. The contract and every subscribed callback must outlive the monitor, and the monitor
// must not be destroyed from one of its own callbacks.
class TransferMonitor {
public:
    // Starts polling every `intervalMillis` milliseconds.
    TransferMonitor(const TransferContract& contract, std::uint64_t intervalMillis);
    // Stops polling and joins the thread.
    ~TransferMonitor();
    TransferMonitor(const TransferMonitor&) = delete;
    TransferMonitor& operator=(const TransferMonitor&) = delete;

    // Follows `transferId`; an id already subscribed keeps its callback. Thread-safe.
    void Subscribe(const std::string& transferId, TransferMonitorCallback& callback);

private:
    std::unique_ptr<TransferMonitorImpl> impl;
};

}  // namespace qrn
