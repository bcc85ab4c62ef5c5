/*
 * Keeps the live status of a transfer and turns it into snapshots. Byte counters are atomics that
 * can be bumped without a lock, while ToTransferStatus copies the stored status, fills in the
 * counters and derives time remaining and rate. Taking a snapshot also has effects: it advances
 * the active time and adds a rate sample, so both depend on snapshots being taken regularly. The
 * Take methods hand out bytes and active time since their previous call.
 */
#include "qrn/events/TransferStatusImpl.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qrn/events/TransferStatusSignal.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

// The signal is raised only on a real change and after the new state is stored.
void TransferStatusImpl::SetState(TransferState state) {
    const bool changed = status.state != state;
    status.state = state;
    if (changed) TransferStatusSignal::Raise();
}

// A new cause text alone is stored but raises no signal.
void TransferStatusImpl::SetError(TransferError error, bool retryable, std::string cause) {
    const bool changed = status.error != error || status.retryable != retryable;
    status.error = error;
    status.retryable = retryable;
    status.errorCause = std::move(cause);
    if (changed) TransferStatusSignal::Raise();
}

TransferStatusImpl::TransferStatusImpl(const TransferParams& params, std::uint64_t rateWindow,
                                       std::uint64_t refreshInterval, Clock clock)
    : params(params),
      status(params.transferId, TransferState::Initializing),
      rateWindow(rateWindow),
      refreshInterval(refreshInterval),
      clock(std::move(clock)) {}

// Relaxed order is enough for a plain sum; it orders no other data, so a snapshot may mix counters
// from slightly different moments.
void TransferStatusImpl::AddProgress(const std::uint64_t& bytes) {
    progress.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferStatusImpl::RemoveProgress(const std::uint64_t& bytes) {
    progress.fetch_sub(bytes, std::memory_order_relaxed);
}

void TransferStatusImpl::AddVerified(const std::uint64_t& bytes) {
    verified.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferStatusImpl::RemoveVerified(const std::uint64_t& bytes) {
    verified.fetch_sub(bytes, std::memory_order_relaxed);
}

void TransferStatusImpl::AddTransferred(const std::uint64_t& bytes) {
    transferred.fetch_add(bytes, std::memory_order_relaxed);
}

void TransferStatusImpl::Initialize(const PackageManifest& package) {
    status.runPath = package.RunPath();
    status.totalBytes = package.TotalFileSize();
}

TransferStatus TransferStatusImpl::ToTransferStatus() const {
    TransferStatus s = status;
    s.transferId = params.transferId;
    s.partnerId = params.partnerId;
    s.packageId = params.packageId;
    s.versionId = params.versionId;
    s.destPath = params.destPath;
    // The run path is exposed only once the transfer has completed, although Initialize stores it
    // earlier.
    if (s.state != TransferState::Completed) s.runPath.clear();
    s.transferredBytes = transferred.load(std::memory_order_relaxed);
    s.progressBytes = progress.load(std::memory_order_relaxed);
    s.verifiedBytes = verified.load(std::memory_order_relaxed);
    // The time remaining uses the samples up to the previous snapshot.
    s.secondsRemaining = EstimateTimeRemaining(s);
    // Must come after the time estimate: this call can append the current snapshot to the samples,
    // and the estimate would then measure from now instead of from the previous snapshot.
    s.transferRate = EstimateTransferRate(s);
    return s;
}

// Reading and moving the mark happen under one lock, so two callers cannot get the same bytes.
// Totals of 500 and then 800 give 500 and then 300.
std::uint64_t TransferStatusImpl::TakeTransferredDelta() {
    std::lock_guard<std::mutex> lock(bytesMarkMutex);
    const std::uint64_t now = transferred.load(std::memory_order_relaxed);
    const std::uint64_t delta = now >= bytesMark ? now - bytesMark : 0;
    bytesMark = now;
    return delta;
}

// Counts only time that snapshots have added to activeMillis; time since the latest snapshot falls
// into a later delta.
std::uint64_t TransferStatusImpl::TakeActiveMillisDelta() {
    std::lock_guard<std::mutex> lock(periodicMutex);
    const std::uint64_t now = activeMillis.load(std::memory_order_relaxed);
    const std::uint64_t delta = now - periodicMark;
    periodicMark = now;
    return delta;
}

// Looks at the same amount without moving the mark.
std::uint64_t TransferStatusImpl::ActiveMillisSinceMark() const {
    std::lock_guard<std::mutex> lock(periodicMutex);
    return activeMillis.load(std::memory_order_relaxed) - periodicMark;
}

std::int32_t TransferStatusImpl::EstimateTimeRemaining(const TransferStatus& s) const {
    // Stays 0 for a progressMode other than 0 or 1, which makes the result -1, meaning no
    // estimate.
    std::uint64_t done = 0;
    if (params.progressMode == 0) {
        done = s.transferredBytes;
    } else if (params.progressMode == 1) {
        done = s.verifiedBytes;
    }
    const std::uint64_t remaining =
        s.progressBytes < s.totalBytes ? s.totalBytes - s.progressBytes : 0;

    const bool active = s.state == TransferState::Transferring && s.error == TransferError::None;
    if (done > 0 && active && !samples.empty() && lastSampleActive) {
        // Only the time between consecutive active snapshots counts; pauses and errors do not.
        activeMillis.fetch_add((clock() - samples.back().first).Milliseconds(),
                               std::memory_order_relaxed);
    }
    if (done == 0) return -1;

    const std::uint64_t a = activeMillis.load(std::memory_order_relaxed);
    // rateWindow is in seconds and activeMillis in milliseconds: a window of 10 needs 10000 ms of
    // active time before the first estimate.
    if (a < rateWindow * 1000) return -1;
    // While active, the cached value is kept until refreshInterval more milliseconds have been
    // active, which keeps the figure steady. When inactive it is recomputed on each call.
    if (!active || a >= lastEstimateMillis + refreshInterval) {
        // Scales the active time by bytes left over bytes done: 1000 bytes in 2000 ms with 3000
        // left gives 3000 * 2000 / 1000000 = 6 seconds.
        const double seconds =
            std::ceil(static_cast<double>(remaining) * (static_cast<double>(a) / (done * 1000.0)));
        const double limit = std::numeric_limits<std::int32_t>::max();
        // Clamped before the cast, since converting a double beyond the int32 range is undefined.
        cachedSecondsRemaining = static_cast<std::int32_t>(seconds < limit ? seconds : limit);
        lastEstimateMillis = a;
    }
    return cachedSecondsRemaining;
}

std::uint64_t TransferStatusImpl::EstimateTransferRate(const TransferStatus& s) const {
    const bool moving =
        s.state == TransferState::Transferring || s.state == TransferState::TransferringPaused;
    if (moving && (s.error == TransferError::None || s.retryable)) {
        const Timestamp now = clock();
        samples.emplace_back(now, s.transferredBytes);
        // Drops the oldest sample while the second is already a full window old. With a window of
        // 10 and ages 15, 12, 4 and 0 seconds, only the 15 goes, so the rest still span the
        // window.
        while (samples.size() > 2 && (now - samples[1].first).Milliseconds() / 1000 >= rateWindow) {
            samples.pop_front();
        }
        lastSampleActive = s.state == TransferState::Transferring && s.error == TransferError::None;
    }
    if (samples.size() < 2) return 0;

    const auto& [oldestTime, oldestBytes] = samples.front();
    const auto& [newestTime, newestBytes] = samples.back();
    const std::uint64_t bytes = newestBytes > oldestBytes ? newestBytes - oldestBytes : 0;
    const std::uint64_t seconds = (newestTime - oldestTime).Milliseconds() / 1000;
    // Dividing by at least the window damps the early rate: 500 bytes in 2 seconds with a window
    // of 10 gives 50, not 250.
    const std::uint64_t divisor = std::max(seconds, rateWindow);
    return divisor == 0 ? bytes : bytes / divisor;
}

}  // namespace qrn
