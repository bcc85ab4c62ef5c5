#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "qrn/events/TransferContract.h"
#include "qrn/service/TransferMonitor.h"
#include "qrn/service/TransferMonitorCallback.h"

#include "ProgressLine.h"
#include "SignalPipe.h"

namespace qrn::cli {

// How following a transfer ended.
struct FollowOutcome {
    TransferStatus status{TransferError::None};
    // The transfer was started into its destination (and so is stored for a later resume).
    bool started = false;
    // A signal arrived first; the transfer still runs.
    int signal = 0;
};

// Follows one transfer with a monitor: starts it once initialized, retries retryable errors of a
// started transfer a few times with a growing pause (those of its initialization are final: the
// library has retried as often as its settings say), draws progress, and returns when the transfer
// ends or a signal arrives. The decisions are taken on the calling thread; the monitor thread only
// queues what it saw.
class Follower : private TransferMonitorCallback {
public:
    static constexpr int kRetries = 3;
    // Short: the start and the end of a transfer are noticed one poll late, and a package of
    // small files takes a fraction of a second; a poll costs microseconds.
    static constexpr std::uint64_t kPollMillis = 5;

    // Every argument must outlive the follower. `periodic`, when given, runs on the monitor's
    // thread at most every few seconds while the transfer goes on.
    Follower(TransferContract& service, ProgressRenderer& renderer, SignalPipe& signals,
             std::function<void()> periodic = {});
    ~Follower() override;

    // Follows `transferId`, initializing or restoring, and starts it into `destPath` ("?": its
    // stored folder). Not thread-safe: one caller.
    FollowOutcome Follow(const std::string& transferId, const std::string& destPath);

private:
    enum class Kind { Initialized, RetryableError, End };
    struct Event {
        Kind kind;
        TransferStatus status;
    };

    void OnTransferUpdate(const TransferStatus& status) override;
    void OnTransferInitialize(const TransferStatus& status) override;
    void OnTransferRetryableError(const TransferStatus& status) override;
    void OnTransferEnd(const TransferStatus& status) override;
    void Post(Kind kind, const TransferStatus& status);

    TransferContract& service;
    ProgressRenderer& renderer;
    SignalPipe& signals;
    const std::function<void()> periodic;
    std::chrono::steady_clock::time_point lastPeriodic;  // on the monitor thread only
    std::mutex eventsMutex;                              // guards `events`
    std::deque<Event> events;
    // Last, so that it stops before the members its callbacks use go away.
    std::optional<TransferMonitor> monitor;
};

}  // namespace qrn::cli
