#pragma once

#include "qrn/optimizer/NormalNodeStatistics.h"

namespace qrn {

// The speed estimate with exponential forgetting: every request moves the mean by `alpha`
// toward its speed (0 for an error). Starts at (0, 0). All operations are thread-safe.
class ExponentialNormalNodeStatistics : public NormalNodeStatistics {
public:
    explicit ExponentialNormalNodeStatistics(double alpha) : alpha_(alpha) {}
    // Copies alpha and the estimate; the counters start fresh.
    ExponentialNormalNodeStatistics(const ExponentialNormalNodeStatistics& other);

    void AddRequest(const http::Status& status) override;
    // (mean, variance) as stored.
    std::pair<double, double> GetParameters() const override;

    double Alpha() const { return alpha_; }

private:
    double alpha_;
};

}  // namespace qrn
