#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "qrn/events/AnalyticsRequests.h"
#include "qrn/events/EventType.h"
#include "qrn/events/TrackEventWork.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

class NodeListManifest;
class OutputManifest;
class TransferStatusData;
class TransferStatusImpl;
class TransferWorkInterface;

// The transfer's lock, held by whoever builds an event.
using TransferLock = boost::unique_lock<boost::recursive_mutex>;

// Something that happened to a transfer. Built under the transfer's lock (the lock argument of
// every constructor only proves it is held), so that it captures a consistent snapshot, and
// tracked after the lock is released. Track only hands works to the managers' pools.
class TransferEvent {
public:
    TransferEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer);
    virtual ~TransferEvent() = default;
    TransferEvent(const TransferEvent&) = delete;
    TransferEvent& operator=(const TransferEvent&) = delete;

    // Not under the transfer's lock. Thread-safe (the event is immutable).
    virtual void Track() const = 0;

    const TransferParams& Params() const { return params; }

protected:
    TransferParams params;
    TransferBehavior behavior;
};

// An event that writes one log line: "event" = name and the transfer's "params".
class TransferLogEvent : public TransferEvent {
public:
    TransferLogEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                     const std::string& name);

    void Track() const override { Log(); }
    void Log() const;
    const std::string& Name() const { return name; }

protected:
    // Fills the log work's event tree.
    virtual void LogImpl(std::shared_ptr<TrackEventWork> work) const;

    const std::string name;
};

// An event that also posts analytics.
class TransferAnalyticsEvent : public TransferLogEvent {
public:
    TransferAnalyticsEvent(TransferLock& lock,
                           const std::shared_ptr<TransferWorkInterface>& transfer,
                           const std::string& name);

    void Track() const override {
        Log();
        Report();
    }
    virtual void Report() const = 0;

protected:
    // One post of `type` whose body is `request`.
    virtual void ReportImpl(EventType type, const OutputManifest& request) const;
    // Appends one optimizer request per node, in list order, to the batch tree.
    void ReportNodeStats(std::shared_ptr<TrackEventWork> work) const;
    // One events post whose body is an array: `first` (when given), then the node statistics.
    void ReportBatch(const OutputManifest* first) const;

    // Empty while the transfer has no node list.
    std::shared_ptr<NodeListManifest> nodes;
};

// Posts one counter to the events endpoint.
class SimpleTransferEvent : public TransferAnalyticsEvent {
public:
    SimpleTransferEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                        const std::string& name, const std::string& counterKey);

    void Report() const override;

protected:
    const SimpleEventAnalyticsRequest counterRequest;
};

class TransferInitializeEvent : public SimpleTransferEvent {
public:
    TransferInitializeEvent(TransferLock& lock,
                            const std::shared_ptr<TransferWorkInterface>& transfer)
        : SimpleTransferEvent(lock, transfer, "Initialize", "numInitializes") {}
};

class TransferInitializeCompleteEvent : public SimpleTransferEvent {
public:
    TransferInitializeCompleteEvent(TransferLock& lock,
                                    const std::shared_ptr<TransferWorkInterface>& transfer)
        : SimpleTransferEvent(lock, transfer, "InitializeComplete", "numInitializeCompletes") {}
};

class TransferPauseEvent : public SimpleTransferEvent {
public:
    TransferPauseEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer)
        : SimpleTransferEvent(lock, transfer, "Pause", "numPauses") {}
};

class TransferResumeEvent : public SimpleTransferEvent {
public:
    TransferResumeEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer)
        : SimpleTransferEvent(lock, transfer, "Resume", "numResumes") {}
};

class TransferRetryEvent : public SimpleTransferEvent {
public:
    TransferRetryEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer)
        : SimpleTransferEvent(lock, transfer, "Retry", "numRetries") {}
};

// A counter and a transfer request for one stretch of the transfer.
class TransferStateEvent : public SimpleTransferEvent {
public:
    TransferStateEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                       TransferState state, std::uint64_t bytes, std::uint64_t durationMs,
                       const std::string& name, const std::string& counterKey);

    // The counter, then the transfer request.
    void Report() const override;

protected:
    const TransferAnalyticsRequest transferRequest;
};

class TransferStartEvent : public TransferStateEvent {
public:
    TransferStartEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer)
        : TransferStateEvent(lock, transfer, TransferState::Transferring, 0, 0, "Start",
                             "numStarts") {}
};

class TransferRestoreEvent : public TransferStateEvent {
public:
    TransferRestoreEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer)
        : TransferStateEvent(lock, transfer, TransferState::Initializing, 0, 0, "Restore",
                             "numRestores") {}
};

// The end of a transfer's work: reports the bytes and active time not reported yet.
class TransferEndEvent : public TransferStateEvent {
public:
    // Without `state`, the state recorded in `status`.
    TransferEndEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                     std::optional<TransferState> state,
                     const std::shared_ptr<TransferStatusImpl>& status, const std::string& name,
                     const std::string& counterKey);

    // The transfer request, then a batch with the counter first.
    void Report() const override;
};

class TransferCancelEvent : public TransferEndEvent {
public:
    TransferCancelEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                        const std::shared_ptr<TransferStatusImpl>& status)
        : TransferEndEvent(lock, transfer, std::nullopt, status, "Cancel", "numCancels") {}
};

class TransferSuspendEvent : public TransferEndEvent {
public:
    TransferSuspendEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                         const std::shared_ptr<TransferStatusImpl>& status)
        : TransferEndEvent(lock, transfer, TransferState::Suspended, status, "Suspend",
                           "numSuspends") {}
};

class TransferCompleteEvent : public TransferEndEvent {
public:
    TransferCompleteEvent(TransferLock& lock,
                          const std::shared_ptr<TransferWorkInterface>& transfer,
                          const std::shared_ptr<TransferStatusImpl>& status)
        : TransferEndEvent(lock, transfer, std::nullopt, status, "Complete", "numCompletes") {}
};

// A failed work: the transfer request when anything is left to report, then a batch with the
// error (the failing work's summary) first.
class TransferErrorEvent : public TransferAnalyticsEvent {
public:
    TransferErrorEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                       const std::shared_ptr<TransferStatusImpl>& status,
                       const std::shared_ptr<TransferStatusData>& data, const std::string& name,
                       const std::string& counterKey);

    void Report() const override;

private:
    TransferErrorEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                       TransferState state, std::uint64_t bytes, std::uint64_t durationMs,
                       const std::shared_ptr<TransferStatusData>& data, const std::string& name,
                       const std::string& counterKey);

    const ErrorAnalyticsRequest errorRequest;
    const TransferAnalyticsRequest transferRequest;
    const bool hasDelta;  // bytes or time not reported yet
};

class TransferRetryableErrorEvent : public TransferErrorEvent {
public:
    TransferRetryableErrorEvent(TransferLock& lock,
                                const std::shared_ptr<TransferWorkInterface>& transfer,
                                const std::shared_ptr<TransferStatusImpl>& status,
                                const std::shared_ptr<TransferStatusData>& data)
        : TransferErrorEvent(lock, transfer, status, data, "RetryableError", "numRetryableErrors") {
    }
};

class TransferFatalErrorEvent : public TransferErrorEvent {
public:
    TransferFatalErrorEvent(TransferLock& lock,
                            const std::shared_ptr<TransferWorkInterface>& transfer,
                            const std::shared_ptr<TransferStatusImpl>& status,
                            const std::shared_ptr<TransferStatusData>& data)
        : TransferErrorEvent(lock, transfer, status, data, "FatalError", "numFatalErrors") {}
};

// The regular report while transferring: the transfer request and the node statistics.
class TransferPeriodicEvent : public TransferAnalyticsEvent {
public:
    TransferPeriodicEvent(TransferLock& lock,
                          const std::shared_ptr<TransferWorkInterface>& transfer,
                          const std::shared_ptr<TransferStatusImpl>& status);

    void Report() const override;

private:
    const TransferAnalyticsRequest transferRequest;
};

// A logged query: adds "returned" to the line.
template <typename Result>
class TransferCallEvent : public TransferLogEvent {
public:
    TransferCallEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                      Result returned, const std::string& name)
        : TransferLogEvent(lock, transfer, name), returned(returned) {}

protected:
    void LogImpl(std::shared_ptr<TrackEventWork> work) const override;

    const Result returned;
};

template <typename Result>
void TransferCallEvent<Result>::LogImpl(std::shared_ptr<TrackEventWork> work) const {
    TransferLogEvent::LogImpl(work);
    work->event.put("returned", returned);  // bools as "true" and "false"
}

class CanTransferToEvent : public TransferCallEvent<bool> {
public:
    CanTransferToEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                       bool returned, const std::string& destPath, std::uint64_t allocatedSpace,
                       std::uint64_t availableSpace, std::uint64_t transferSize);

protected:
    void LogImpl(std::shared_ptr<TrackEventWork> work) const override;

private:
    const std::string destPath;
    const std::uint64_t allocatedSpace;
    const std::uint64_t availableSpace;
    const std::uint64_t transferSize;
};

class IsSupersetEvent : public TransferCallEvent<bool> {
public:
    // A true answer.
    IsSupersetEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                    const std::string& destPath, bool ignoreHidden);
    // A false answer and why.
    IsSupersetEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                    const std::string& destPath, bool ignoreHidden, const std::string& failure);

protected:
    void LogImpl(std::shared_ptr<TrackEventWork> work) const override;

private:
    const std::string destPath;
    const std::string failure;
    const bool ignoreHidden;
};

class IsSubsetEvent : public TransferCallEvent<bool> {
public:
    // A true answer.
    IsSubsetEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                  const std::string& destPath, bool confirmSize);
    // A false answer and why.
    IsSubsetEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                  const std::string& destPath, bool confirmSize, const std::string& failure);
    // A false answer for a file of the wrong size.
    IsSubsetEvent(TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
                  const std::string& destPath, const std::string& failure,
                  std::uint64_t actualSize);

protected:
    void LogImpl(std::shared_ptr<TrackEventWork> work) const override;

private:
    const std::string destPath;
    const std::string failure;
    const bool confirmSize;
    const bool actualSizeKnown;
    const std::uint64_t actualSize;
};

}  // namespace qrn
