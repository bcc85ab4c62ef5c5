#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "qrn/http/Status.h"
#include "qrn/manifest/Manifest.h"

namespace qrn {

// What happened at one node since the previous read-out. Times are sums of milliseconds.
struct NodeMetrics {
    std::uint64_t bytes = 0;
    std::uint64_t successBytes = 0;
    std::uint64_t firstByteTime = 0;
    std::uint64_t requestTime = 0;
    std::uint64_t successTime = 0;
    std::uint64_t numRequests = 0;
    std::uint64_t numErrors = 0;
    std::uint64_t numConnectFailures = 0;
    std::uint64_t numHttpServerErrors = 0;
    std::uint64_t numConnectionsReset = 0;
    std::uint64_t numDataMismatches = 0;
    std::uint64_t numRequestTimeouts = 0;
};

// Request counters of one content node. A request whose state is below 4 (not started,
// running, succeeded, aborted) counts as a success with the bytes it wrote.
class NodeStatistics : public OutputManifest {
public:
    NodeStatistics() = default;
    NodeStatistics(const NodeStatistics&) = delete;
    NodeStatistics& operator=(const NodeStatistics&) = delete;

    // "Requests", "Errors", "Bytes" (totals) and "Average Request Speed". Thread-safe.
    void Write(boost::property_tree::ptree& tree) const override;
    // Records one finished request. Thread-safe (atomic additions).
    virtual void AddRequest(const http::Status& status);
    // Records that the node sent bytes that match a chunk's CRC-32 but not its digest: an error
    // and a data mismatch, and a forgery. Thread-safe.
    void AddForgery();
    // Forgeries recorded so far. Thread-safe.
    std::uint64_t Forgeries() const { return forgeries_.Total(); }
    // Records that the node's TLS certificate was refused (or it redirected https to http),
    // with the sentence that says why. Thread-safe.
    void RefuseTls(const std::string& cause);
    // Why the node's TLS was refused; empty when it never was. Thread-safe.
    std::string TlsRefusal() const;
    // Whether the node is asked for no more chunks: its TLS was refused (the same server gives
    // the same answer), or it forged bytes more than once (once may be a cache that was
    // poisoned upstream, or bad luck; twice is a pattern). Thread-safe.
    bool Banned() const { return Forgeries() >= 2 || tlsRefused_.load(std::memory_order_acquire); }

    // The differences since the previous call, counter by counter (not one snapshot).
    // Thread-safe.
    NodeMetrics GetIncrementalMetrics();

    static bool IsSuccess(const http::Status& status);
    // Bytes per second of a successful request; 0 for an error.
    static double Speed(const http::Status& status);

protected:
    // A running total and the total at the last read-out.
    class Counter {
    public:
        void Add(std::uint64_t amount) { total_.fetch_add(amount, std::memory_order_relaxed); }
        std::uint64_t Total() const { return total_.load(std::memory_order_relaxed); }
        // Total minus the last-reported value, which then becomes the total.
        std::uint64_t TakeDifference();

    private:
        std::atomic<std::uint64_t> total_{0};
        // Guards lastReported_ so that two read-outs never report the same requests.
        std::mutex lastReportedMutex_;
        std::uint64_t lastReported_ = 0;
    };

    Counter successes_;
    Counter errors_;
    Counter successBytes_;
    Counter bytes_;
    Counter firstByteTime_;
    Counter requestTime_;
    Counter successTime_;
    Counter connectFailures_;
    Counter httpServerErrors_;
    Counter connectionsReset_;
    Counter dataMismatches_;
    Counter requestTimeouts_;
    Counter forgeries_;
    // Set once tlsRefusal_ holds the cause.
    std::atomic<bool> tlsRefused_{false};
    // Guards tlsRefusal_.
    mutable std::mutex tlsRefusalMutex_;
    std::string tlsRefusal_;
};

}  // namespace qrn
