#include "qrn/service/TransferMonitor.h"

#include <chrono>
#include <utility>

#include "qrn/events/TransferContract.h"

#include "TransferMonitorImpl.h"

namespace qrn {

TransferMonitor::TransferMonitor(const TransferContract& contract, std::uint64_t intervalMillis)
    : impl(std::make_unique<TransferMonitorImpl>(contract, intervalMillis)) {
    impl->Start();
}

TransferMonitor::~TransferMonitor() { impl->Stop(); }

void TransferMonitor::Subscribe(const std::string& transferId, TransferMonitorCallback& callback) {
    impl->Subscribe(transferId, callback);
}

TransferMonitorImpl::TransferMonitorImpl(const TransferContract& contract,
                                         std::uint64_t intervalMillis)
    : contract(contract), interval(intervalMillis) {}

TransferMonitorImpl::~TransferMonitorImpl() { Stop(); }

void TransferMonitorImpl::Subscribe(const std::string& transferId,
                                    TransferMonitorCallback& callback) {
    std::lock_guard lock(mutex);
    subscriptions.emplace(transferId, std::ref(callback));
}

void TransferMonitorImpl::Unsubscribe(const std::string& transferId) {
    std::lock_guard lock(mutex);
    subscriptions.erase(transferId);
}

void TransferMonitorImpl::Start() {
    // A transfer that starts or ends is seen at once, not up to an interval later. Listened to
    // outside the lock, which the listener takes while the signal holds its own.
    const TransferStatusSignal::Token token = TransferStatusSignal::Listen([this] {
        std::lock_guard lock(mutex);
        changed = true;
        wake.notify_all();
    });
    bool started = false;
    try {
        std::lock_guard lock(mutex);
        if (!thread.joinable() && !stopped) {
            thread = std::thread([this] { Poll(); });
            listening = token;
            started = true;
        }
    } catch (...) {
        TransferStatusSignal::Forget(token);
        throw;
    }
    if (!started) TransferStatusSignal::Forget(token);
}

void TransferMonitorImpl::Stop() {
    // Before the lock: a listener that runs now holds the signal's lock and waits for this one.
    TransferStatusSignal::Token token;
    {
        std::lock_guard lock(mutex);
        token = std::exchange(listening, 0);
    }
    if (token != 0) TransferStatusSignal::Forget(token);
    std::unique_lock lock(mutex);
    stopped = true;
    wake.notify_all();
    if (thread.joinable()) {
        // Joined outside the lock: the pass in progress takes it between transfers.
        std::thread running = std::move(thread);
        lock.unlock();
        running.join();
    }
}

void TransferMonitorImpl::Poll() {
    while (WaitForPoll()) {
        try {
            PollOnce();
        } catch (...) {
            // A failing contract or callback abandons this pass only.
        }
    }
}

void TransferMonitorImpl::PollOnce() {
    std::vector<Subscription> list;
    CopyTransferSubscriptions(list);
    for (const auto& [transferId, callback] : list) {
        if (Stopped()) {
            return;
        }
        const TransferStatus status = contract.GetTransferStatus(transferId);
        const bool hasError = status.error != TransferError::None;
        if (status.IsEnded() || (hasError && !status.retryable)) {
            Unsubscribe(transferId);
            callback.get().OnTransferEnd(status);
        } else if (status.state == TransferState::Initialized) {
            Unsubscribe(transferId);
            callback.get().OnTransferInitialize(status);
            if (hasError) {
                callback.get().OnTransferRetryableError(status);
            }
        } else if (hasError) {
            Unsubscribe(transferId);
            callback.get().OnTransferRetryableError(status);
        } else {
            callback.get().OnTransferUpdate(status);
        }
    }
}

bool TransferMonitorImpl::WaitForPoll() {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto full = std::chrono::milliseconds(interval);
    // Passes may start a little early: a wake-up after 90% of the interval counts as due.
    const auto enough = std::chrono::duration_cast<Clock::duration>(full * 9 / 10);
    std::unique_lock lock(mutex);
    while (true) {
        // Checked before every wait too: a Stop that came before the first wait has already
        // notified, and nobody would wake this thread again.
        if (stopped) {
            return false;
        }
        if (changed) {
            changed = false;
            return true;
        }
        const auto waited = Clock::now() - start;
        if (waited >= enough) {
            return true;
        }
        wake.wait_for(lock, full - waited);
    }
}

void TransferMonitorImpl::CopyTransferSubscriptions(std::vector<Subscription>& list) {
    std::lock_guard lock(mutex);
    list.assign(subscriptions.begin(), subscriptions.end());
}

bool TransferMonitorImpl::Stopped() {
    std::lock_guard lock(mutex);
    return stopped;
}

}  // namespace qrn
