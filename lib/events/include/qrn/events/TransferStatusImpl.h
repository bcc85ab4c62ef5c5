#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "qrn/common/Timestamp.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferStatus.h"

namespace qrn {

class PackageManifest;
class TransferParams;

// The live record behind a transfer's status: lock-free byte counters fed by works, and the
// rate and time-remaining estimates computed when a snapshot is taken.
class TransferStatusImpl : public TransferProgressUpdater {
public:
    using Clock = std::function<Timestamp()>;

    // `params` must outlive this record (the transfer's data holds both). `rateWindow` in
    // seconds, `refreshInterval` in milliseconds; `clock` is replaceable for tests.
    TransferStatusImpl(const TransferParams& params, std::uint64_t rateWindow,
                       std::uint64_t refreshInterval, Clock clock = &Timestamp::Now);
    TransferStatusImpl(const TransferStatusImpl&) = delete;
    TransferStatusImpl& operator=(const TransferStatusImpl&) = delete;

    // Counters: thread-safe, lock-free.
    void AddProgress(const std::uint64_t& bytes) override;
    void RemoveProgress(const std::uint64_t& bytes) override;
    void AddVerified(const std::uint64_t& bytes) override;
    void RemoveVerified(const std::uint64_t& bytes) override;
    void AddTransferred(const std::uint64_t& bytes) override;

    // Takes the run path and total size of the package. Under the transfer's lock.
    void Initialize(const PackageManifest& package);

    // The fields the transfer sets itself. Under the transfer's lock. A change of the state or
    // of the error raises the TransferStatusSignal.
    const TransferStatus& Status() const { return status; }
    void SetState(TransferState state);
    void SetError(TransferError error, bool retryable, std::string cause = {});

    // The snapshot; updates the estimators. Under the transfer's lock (one caller at a time).
    TransferStatus ToTransferStatus() const;

    // Bytes transferred since the previous call, which marks them reported. Thread-safe.
    std::uint64_t TakeTransferredDelta();
    // Milliseconds of active transfer since the previous call, which marks them reported.
    // Thread-safe.
    std::uint64_t TakeActiveMillisDelta();
    // Milliseconds of active transfer not yet reported, without marking them. Thread-safe.
    std::uint64_t ActiveMillisSinceMark() const;

    std::int32_t EstimateTimeRemaining(const TransferStatus& s) const;
    std::uint64_t EstimateTransferRate(const TransferStatus& s) const;

private:
    const TransferParams& params;
    TransferStatus status;
    std::atomic<std::uint64_t> progress{0};
    std::atomic<std::uint64_t> verified{0};
    std::atomic<std::uint64_t> transferred{0};
    std::mutex bytesMarkMutex;
    std::uint64_t bytesMark = 0;  // `transferred` at the last report
    mutable std::atomic<std::uint64_t> activeMillis{0};
    mutable std::mutex periodicMutex;
    std::uint64_t periodicMark = 0;       // `activeMillis` at the last report
    const std::uint64_t rateWindow;       // seconds
    const std::uint64_t refreshInterval;  // milliseconds
    mutable std::deque<std::pair<Timestamp, std::uint64_t>> samples;
    // The newest sample was taken while transferring without error, so time since it counts.
    mutable bool lastSampleActive = false;
    mutable std::int32_t cachedSecondsRemaining = -1;
    mutable std::uint64_t lastEstimateMillis = 0;  // `activeMillis` at the last estimate
    const Clock clock;
};

}  // namespace qrn
