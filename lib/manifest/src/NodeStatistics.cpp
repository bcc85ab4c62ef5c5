/*
 * Counts the bytes, times and outcomes of requests. AddRequest files a finished request under
 * success or error, and some errors also under a kind. GetIncrementalMetrics reports what was
 * added since its previous call and moves that mark, while Write reports the full totals and
 * leaves the mark alone, so neither disturbs the other.
 */
#include "qrn/manifest/NodeStatistics.h"

#include <algorithm>

namespace qrn {

// The total is read under the lock, so that two callers cannot store their marks out of order.
// With totals of 10 and then 25, two calls return 10 and 15.
std::uint64_t NodeStatistics::Counter::TakeDifference() {
    std::lock_guard<std::mutex> lock(lastReportedMutex_);
    const std::uint64_t total = Total();
    const std::uint64_t difference = total - lastReported_;
    lastReported_ = total;
    return difference;
}

bool NodeStatistics::IsSuccess(const http::Status& status) {
    // Rests on the numeric order of http::State: values 0 to 3 are successes, so a moved
    // enumerator can change the result.
    return static_cast<unsigned>(status.state) < 4;
}

double NodeStatistics::Speed(const http::Status& status) {
    if (!IsSuccess(status)) return 0.0;
    // Counting at least 1 ms avoids a division by zero: 500 bytes in 0 ms give 500000 bytes per
    // second.
    const std::uint64_t time = std::max<std::uint64_t>(1, status.requestTimeMs);
    return static_cast<double>(status.bytesWritten) * 1000.0 / static_cast<double>(time);
}

void NodeStatistics::AddRequest(const http::Status& status) {
    const std::uint64_t requestTime = std::max<std::uint64_t>(1, status.requestTimeMs);
    bytes_.Add(status.bytesWritten);
    firstByteTime_.Add(std::max<std::uint64_t>(1, status.firstByteTimeMs));
    requestTime_.Add(requestTime);
    if (IsSuccess(status)) {
        successes_.Add(1);
        successBytes_.Add(status.bytesWritten);
        successTime_.Add(requestTime);
        return;
    }
    errors_.Add(1);
    switch (status.state) {
        case http::State::ConnectionFailed:
        case http::State::TlsFailure:
            connectFailures_.Add(1);
            break;
        case http::State::HttpServerError:
            httpServerErrors_.Add(1);
            break;
        case http::State::ConnectionBroken:
            connectionsReset_.Add(1);
            break;
        case http::State::DataOutOfRange:
            dataMismatches_.Add(1);
            break;
        case http::State::TimedOut:
            requestTimeouts_.Add(1);
            break;
        // Other failures show up in errors_ alone, so the kinds can add up to less than the
        // errors.
        default:
            break;
    }
}

// Requests are reported as successes plus errors, so a forgery also raises the request count, but
// adds no bytes or time.
void NodeStatistics::AddForgery() {
    errors_.Add(1);
    dataMismatches_.Add(1);
    forgeries_.Add(1);
}

void NodeStatistics::RefuseTls(const std::string& cause) {
    {
        std::lock_guard<std::mutex> lock(tlsRefusalMutex_);
        // The first cause stays, and an empty one gets a text of its own.
        if (tlsRefusal_.empty()) tlsRefusal_ = cause.empty() ? "its TLS was refused" : cause;
    }
    // Set after the text, so that a thread which sees the flag through an acquiring load also
    // finds the cause.
    tlsRefused_.store(true, std::memory_order_release);
}

std::string NodeStatistics::TlsRefusal() const {
    std::lock_guard<std::mutex> lock(tlsRefusalMutex_);
    return tlsRefusal_;
}

NodeMetrics NodeStatistics::GetIncrementalMetrics() {
    NodeMetrics metrics;
    metrics.bytes = bytes_.TakeDifference();
    metrics.successBytes = successBytes_.TakeDifference();
    metrics.firstByteTime = firstByteTime_.TakeDifference();
    metrics.requestTime = requestTime_.TakeDifference();
    metrics.successTime = successTime_.TakeDifference();
    const std::uint64_t successes = successes_.TakeDifference();
    metrics.numErrors = errors_.TakeDifference();
    metrics.numRequests = successes + metrics.numErrors;
    metrics.numConnectFailures = connectFailures_.TakeDifference();
    metrics.numHttpServerErrors = httpServerErrors_.TakeDifference();
    metrics.numConnectionsReset = connectionsReset_.TakeDifference();
    metrics.numDataMismatches = dataMismatches_.TakeDifference();
    metrics.numRequestTimeouts = requestTimeouts_.TakeDifference();
    return metrics;
}

void NodeStatistics::Write(boost::property_tree::ptree& tree) const {
    const std::uint64_t errors = errors_.Total();
    tree.put("Requests", successes_.Total() + errors);
    tree.put("Errors", errors);
    tree.put("Bytes", bytes_.Total());
    const std::uint64_t requestTime = requestTime_.Total();
    std::uint64_t speed = 0;
    if (requestTime != 0) {
        // Bytes of successes over the time of all requests, so failures lower it: 4000 bytes in
        // 2000 ms give 2000.
        speed = static_cast<std::uint64_t>(static_cast<double>(successBytes_.Total()) /
                                           (static_cast<double>(requestTime) / 1000.0));
    }
    tree.put("Average Request Speed", speed);
}

}  // namespace qrn
