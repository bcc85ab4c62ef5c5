#include "qrn/optimizer/NormalNodeStatistics.h"

#include <cmath>
#include <limits>

namespace qrn {
namespace {

// Saturating conversion: NaN and negatives give 0, values past the range the largest value.
std::uint64_t ToUnsigned(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

}  // namespace

NormalNodeStatistics::NormalNodeStatistics(const NormalNodeStatistics& other) : NodeStatistics() {
    std::lock_guard<std::mutex> lock(other.estimateMutex_);
    samples_ = other.samples_;
    mean_ = other.mean_;
    m2_ = other.m2_;
}

void NormalNodeStatistics::Write(boost::property_tree::ptree& tree) const {
    NodeStatistics::Write(tree);
    const auto [mean, variance] = GetParameters();
    tree.put("Average Request Speed", ToUnsigned(mean));
    tree.put("Standard Deviation", ToUnsigned(std::sqrt(variance)));
}

void NormalNodeStatistics::AddRequest(const http::Status& status) {
    std::lock_guard<std::mutex> lock(estimateMutex_);
    NodeStatistics::AddRequest(status);
    const bool success = IsSuccess(status);
    const double x = success ? Speed(status) : 0.0;
    const std::uint64_t weight = success ? 1 : samples_ / 10 + 1;
    // Welford's update applied `weight` times with the same x, in one step: the weight grows
    // with the history, so a loop would cost ever more under the lock.
    const double k = static_cast<double>(weight);
    samples_ += weight;
    const double difference = x - mean_;
    mean_ += difference * k / static_cast<double>(samples_);
    m2_ += (x - mean_) * difference * k;
}

std::pair<double, double> NormalNodeStatistics::GetParameters() const {
    std::lock_guard<std::mutex> lock(estimateMutex_);
    const double variance = samples_ > 1 ? m2_ / static_cast<double>(samples_ - 1) : 1.0;
    return {mean_, variance};
}

bool NormalNodeStatistics::Defined() const {
    std::lock_guard<std::mutex> lock(estimateMutex_);
    return samples_ > 1;
}

}  // namespace qrn
