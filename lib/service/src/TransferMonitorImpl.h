#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qrn/events/TransferStatusSignal.h"
#include "qrn/service/TransferMonitorCallback.h"

namespace qrn {

class TransferContract;

// The poller behind TransferMonitor. Subscribe, Unsubscribe and Stop are thread-safe.
class TransferMonitorImpl {
public:
    using Subscription = std::pair<std::string, std::reference_wrapper<TransferMonitorCallback>>;

    TransferMonitorImpl(const TransferContract& contract, std::uint64_t intervalMillis);
    // Stops and joins when the owner did not.
    ~TransferMonitorImpl();
    TransferMonitorImpl(const TransferMonitorImpl&) = delete;
    TransferMonitorImpl& operator=(const TransferMonitorImpl&) = delete;

    void Subscribe(const std::string& transferId, TransferMonitorCallback& callback);
    void Unsubscribe(const std::string& transferId);
    // Starts the polling thread; once.
    void Start();
    // Ends polling and joins the thread. Not from the polling thread itself.
    void Stop();

private:
    // The thread body: one pass per interval until stopped.
    void Poll();
    // One pass over a copy of the subscriptions.
    void PollOnce();
    // Waits about one interval, or until a transfer's state or error changed; false once
    // stopped.
    bool WaitForPoll();
    void CopyTransferSubscriptions(std::vector<Subscription>& list);
    bool Stopped();

    std::mutex mutex;  // guards `stopped`, `changed` and `subscriptions`
    const TransferContract& contract;
    const std::uint64_t interval;  // milliseconds
    bool stopped = false;
    // A status changed since the last pass began: the next one is due at once.
    bool changed = false;
    // Listening to TransferStatusSignal while started; 0 when not.
    TransferStatusSignal::Token listening = 0;
    std::condition_variable wake;
    std::thread thread;
    // Callbacks are not owned; ordered by transferId.
    std::map<std::string, std::reference_wrapper<TransferMonitorCallback>> subscriptions;
};

}  // namespace qrn
