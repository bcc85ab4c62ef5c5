/*
 * Drives one transfer from the calling thread, fed by a monitor that watches it on another. The
 * monitor's callbacks push what they saw onto a mutex-guarded queue and wake the signal pipe;
 * Follow waits on that pipe, so signals and transfer events arrive in one place. Progress drawing
 * and the periodic callback bypass the queue and run on the monitor's thread.
 */
#include "Follower.h"

namespace qrn::cli {

Follower::Follower(TransferContract& service, ProgressRenderer& renderer, SignalPipe& signals,
                   std::function<void()> periodic)
    : service(service), renderer(renderer), signals(signals), periodic(std::move(periodic)) {}

Follower::~Follower() { monitor.reset(); }

FollowOutcome Follower::Follow(const std::string& transferId, const std::string& destPath) {
    {
        // Events left over from an earlier call would be taken for this transfer's, so the queue
        // is emptied before a monitor exists that could add to it.
        std::lock_guard lock(eventsMutex);
        events.clear();
    }
    monitor.emplace(service, kPollMillis);
    monitor->Subscribe(transferId, *this);
    FollowOutcome outcome;
    // Counts over the whole call and is not reset by progress: three errors can be retried, the
    // fourth is returned.
    int retries = 0;
    auto finish = [&](const TransferStatus& status) {
        monitor.reset();
        outcome.status = status;
        return outcome;
    };
    for (;;) {
        const int signal = signals.Wait();
        if (signal != 0) {
            outcome.signal = signal;
            return finish(service.GetTransferStatus(transferId));
        }
        // One wake-up may stand for several events, so the queue is drained before waiting again.
        // The lock is held only while an event is taken out, so the monitor thread can queue more
        // during a retry pause.
        for (;;) {
            Event event{Kind::End, TransferStatus(TransferError::None)};
            {
                std::lock_guard lock(eventsMutex);
                if (events.empty()) break;
                event = std::move(events.front());
                events.pop_front();
            }
            const TransferStatus& status = event.status;
            if (event.kind == Kind::End) {
                return finish(status);
            }
            if (status.error != TransferError::None) {
                // Initialized with a retryable error, or a retryable error while running. While
                // initializing, the manifest works have already made every attempt their
                // settings allow; another round here would multiply them.
                if (retries >= kRetries || status.state == TransferState::Initializing ||
                    status.state == TransferState::InitializingPaused) {
                    return finish(status);
                }
                // Give a failing server a moment: 1, 2, then 4 seconds. A signal still counts.
                const int interrupted = signals.Wait(1000 << retries++);
                if (interrupted > 0) {
                    outcome.signal = interrupted;
                    return finish(service.GetTransferStatus(transferId));
                }
                service.RetryTransfer(transferId);
            } else if (event.kind == Kind::Initialized) {
                const TransferStatus started = service.StartTransfer(transferId, destPath);
                // Any other state means the transfer is not running; its status is returned and
                // started stays as it was.
                if (started.state != TransferState::Transferring) {
                    return finish(started);
                }
                outcome.started = true;
            }
            monitor->Subscribe(transferId, *this);
        }
    }
}

void Follower::Post(Kind kind, const TransferStatus& status) {
    {
        std::lock_guard lock(eventsMutex);
        events.push_back(Event{kind, status});
    }
    // Notified after the event is queued: the other way round, Follow could wake to an empty queue
    // and go back to waiting.
    signals.Notify();
}

void Follower::OnTransferUpdate(const TransferStatus& status) {
    renderer.Update(status);
    const auto now = std::chrono::steady_clock::now();
    if (periodic && now - lastPeriodic >= std::chrono::seconds(2)) {
        lastPeriodic = now;
        periodic();
    }
}

void Follower::OnTransferInitialize(const TransferStatus& status) {
    Post(Kind::Initialized, status);
}

void Follower::OnTransferRetryableError(const TransferStatus& status) {
    // Initialized with an error comes twice in one pass; the first already carries it.
    if (status.state != TransferState::Initialized) {
        Post(Kind::RetryableError, status);
    }
}

void Follower::OnTransferEnd(const TransferStatus& status) { Post(Kind::End, status); }

}  // namespace qrn::cli
