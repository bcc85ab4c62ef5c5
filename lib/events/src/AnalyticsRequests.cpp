/*
 * Fills property trees with the fields of analytics events. For the event requests, Write lays
 * down the identifiers and versions, then calls the virtual WriteMetrics and WriteDimensions, so a
 * subclass supplies only those two parts. The transfer summary stands apart: a flat tree with its
 * own transfer id, status, byte count and duration, and no metrics or dimensions. Counts and times
 * are stored as text, with times converted from milliseconds to seconds on the way.
 */
#include "qrn/events/AnalyticsRequests.h"

#include <sstream>

#include "qrn/common/PlatformVersion.h"
#include "qrn/events/LibraryVersion.h"
#include "qrn/manifest/TransferParams.h"

#include "NarrowJson.h"

namespace qrn {

using boost::property_tree::ptree;

// Divides as a double, so fractions survive: 1500 gives "1.5" and 2000 gives "2". With 17
// significant digits a value that has no exact binary form shows its tail: 100 gives
// "0.10000000000000001".
std::string FormatSeconds(std::uint64_t milliseconds) {
    std::ostringstream out;
    out.precision(17);
    out << static_cast<double>(milliseconds) / 1000.0;
    return out.str();
}

EventAnalyticsRequest::EventAnalyticsRequest(const TransferParams& params)
    : partnerId(params.partnerId), packageId(params.packageId), versionId(params.versionId) {}

void EventAnalyticsRequest::Write(ptree& tree) const {
    tree.put("pid", partnerId);
    tree.put("pkgid", packageId);
    tree.put("vid", versionId);
    tree.put("qrnv", kLibraryVersion);
    tree.put("osv", GlobalCachedPlatformVersion);
    ptree metrics;
    WriteMetrics(metrics);
    tree.add_child("metrics", metrics);
    ptree dimensions;
    // An override may add children, put the marker itself or leave the node untouched; only the
    // untouched node gets the marker below.
    WriteDimensions(dimensions);
    // A childless node would be written as a string; the marker makes it an empty object.
    if (dimensions.empty() && dimensions.data().empty())
        dimensions.put_value(NarrowJson::EmptyObject);
    tree.add_child("dimensions", dimensions);
}

SimpleEventAnalyticsRequest::SimpleEventAnalyticsRequest(const TransferParams& params,
                                                         const std::string& counterKey)
    : EventAnalyticsRequest(params), counterKey(counterKey) {}

void SimpleEventAnalyticsRequest::WriteMetrics(ptree& metrics) const {
    // push_back takes the key literally, whereas put would read a dot as a path separator: a
    // counter key "a.b" stays one key instead of becoming "b" nested in "a". The count is fixed at
    // 1, as each request reports one occurrence.
    metrics.push_back({counterKey, ptree("1")});
}

void SimpleEventAnalyticsRequest::WriteDimensions(ptree& dimensions) const {
    dimensions.put_value(NarrowJson::EmptyObject);
}

ErrorAnalyticsRequest::ErrorAnalyticsRequest(const TransferParams& params,
                                             const std::string& counterKey,
                                             const std::string& error)
    : SimpleEventAnalyticsRequest(params, counterKey), error(error) {}

void ErrorAnalyticsRequest::WriteDimensions(ptree& dimensions) const {
    // Without an error text the key is left out altogether, rather than sent with an empty value.
    if (error.empty()) {
        dimensions.put_value(NarrowJson::EmptyObject);
    } else {
        dimensions.push_back({"error", ptree(error)});
    }
}

OptimizerAnalyticsRequest::OptimizerAnalyticsRequest(const TransferParams& params,
                                                     const std::string& nodeId,
                                                     const NodeMetrics& metrics)
    : EventAnalyticsRequest(params), nodeId(nodeId), metrics(metrics) {}

// The parameter is called out because metrics is the member holding the measured values. Each
// entry is appended, so the tree keeps the order of the calls below.
void OptimizerAnalyticsRequest::WriteMetrics(ptree& out) const {
    const auto put = [&out](const char* key, const std::string& value) {
        out.push_back({key, ptree(value)});
    };
    put("bytes", std::to_string(metrics.bytes));
    put("successBytes", std::to_string(metrics.successBytes));
    // The three times are held in milliseconds and reported in seconds, so 250 is written as
    // "0.25"; the counters around them go out unscaled.
    put("firstByteTime", FormatSeconds(metrics.firstByteTime));
    put("requestTime", FormatSeconds(metrics.requestTime));
    put("successTime", FormatSeconds(metrics.successTime));
    put("numRequests", std::to_string(metrics.numRequests));
    put("numErrors", std::to_string(metrics.numErrors));
    put("numConnectFailures", std::to_string(metrics.numConnectFailures));
    put("numHttpServerErrors", std::to_string(metrics.numHttpServerErrors));
    put("numConnectionsReset", std::to_string(metrics.numConnectionsReset));
    put("numDataMismatches", std::to_string(metrics.numDataMismatches));
    put("numRequestTimeouts", std::to_string(metrics.numRequestTimeouts));
}

void OptimizerAnalyticsRequest::WriteDimensions(ptree& dimensions) const {
    dimensions.push_back({"cdn", ptree(nodeId)});
}

TransferAnalyticsRequest::TransferAnalyticsRequest(const TransferParams& params,
                                                   TransferState state,
                                                   const unsigned long& transferBytes,
                                                   const unsigned long& durationMs)
    : partnerId(params.partnerId),
      packageId(params.packageId),
      versionId(params.versionId),
      transferId(params.transferId),
      state(state),
      transferBytes(transferBytes),
      durationMs(durationMs) {}

// Repeats the identifier and version keys of EventAnalyticsRequest::Write, so a renamed key has to
// be changed in both places. The duration is converted from milliseconds to seconds.
void TransferAnalyticsRequest::Write(ptree& tree) const {
    tree.put("pid", partnerId);
    tree.put("pkgid", packageId);
    tree.put("vid", versionId);
    tree.put("tid", transferId);
    tree.put("qrnv", kLibraryVersion);
    tree.put("osv", GlobalCachedPlatformVersion);
    tree.put("status", SerializeState());
    tree.put("transferBytes", std::to_string(transferBytes));
    tree.put("duration", FormatSeconds(durationMs));
}

// Only the three named states have their own word; every other one, including a state added later,
// is reported as "active".
std::string TransferAnalyticsRequest::SerializeState() const {
    switch (state) {
        case TransferState::Suspended:
            return "suspended";
        case TransferState::Completed:
            return "completed";
        case TransferState::Canceled:
            return "canceled";
        default:
            return "active";
    }
}

}  // namespace qrn
