/*
 * Tracks a node's speed as an exponentially weighted mean and variance, so recent requests count
 * more than old ones.
 */
#include "qrn/optimizer/ExponentialNormalNodeStatistics.h"

namespace qrn {

ExponentialNormalNodeStatistics::ExponentialNormalNodeStatistics(
    const ExponentialNormalNodeStatistics& other)
    : NormalNodeStatistics(other), alpha_(other.alpha_) {}

void ExponentialNormalNodeStatistics::AddRequest(const http::Status& status) {
    std::lock_guard<std::mutex> lock(estimateMutex_);
    NodeStatistics::AddRequest(status);
    const double x = Speed(status);
    ++samples_;
    const double mean = mean_ * (1.0 - alpha_) + x * alpha_;
    // Uses both the old and the new mean, so mean_ is stored last: alpha 0.1, mean 100, m2 0 and
    // speed 200 give mean 110, m2 900.
    m2_ = (1.0 - alpha_) * m2_ + (x - mean) * (x - mean_) * alpha_;
    mean_ = mean;
}

std::pair<double, double> ExponentialNormalNodeStatistics::GetParameters() const {
    std::lock_guard<std::mutex> lock(estimateMutex_);
    return {mean_, m2_};
}

}  // namespace qrn
