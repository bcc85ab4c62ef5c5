#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include "qrn/manifest/NodeStatistics.h"

namespace qrn {

// Node counters plus a running mean and variance of the request speed (bytes per second).
// A failure counts as zero-speed samples: one, plus one more for every ten samples already
// recorded. All operations are thread-safe.
class NormalNodeStatistics : public NodeStatistics {
public:
    NormalNodeStatistics() = default;
    // Copies the estimate; the counters start fresh.
    NormalNodeStatistics(const NormalNodeStatistics& other);
    NormalNodeStatistics& operator=(const NormalNodeStatistics&) = delete;

    // The base keys, then the mean as "Average Request Speed" and "Standard Deviation".
    void Write(boost::property_tree::ptree& tree) const override;
    void AddRequest(const http::Status& status) override;
    // (mean, variance); the variance is 1.0 until two samples exist.
    virtual std::pair<double, double> GetParameters() const;
    // Whether at least two samples were recorded.
    bool Defined() const;

protected:
    // Guards samples_, mean_ and m2_.
    mutable std::mutex estimateMutex_;
    std::uint64_t samples_ = 0;
    double mean_ = 0.0;
    // Sum of squared deviations; the exponential subclass keeps the variance itself here.
    double m2_ = 0.0;
};

}  // namespace qrn
