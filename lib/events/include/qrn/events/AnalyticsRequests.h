#pragma once

#include <cstdint>
#include <string>

#include "qrn/events/TransferState.h"
#include "qrn/manifest/Manifest.h"
#include "qrn/manifest/NodeStatistics.h"

namespace qrn {

class TransferParams;

// Bodies of analytics posts. Each is immutable after construction; Write is thread-safe.
// Every value is written as text; times as seconds with up to 17 significant digits.

// The common frame of a post to the events endpoint: identity, versions, "metrics" and
// "dimensions".
class EventAnalyticsRequest : public OutputManifest {
public:
    explicit EventAnalyticsRequest(const TransferParams& params);

    void Write(boost::property_tree::ptree& tree) const override;
    virtual void WriteMetrics(boost::property_tree::ptree& metrics) const = 0;
    virtual void WriteDimensions(boost::property_tree::ptree& dimensions) const = 0;

protected:
    std::string partnerId;
    std::string packageId;
    std::string versionId;
};

// One counter, for example "numStarts": "1", and no dimensions.
class SimpleEventAnalyticsRequest : public EventAnalyticsRequest {
public:
    SimpleEventAnalyticsRequest(const TransferParams& params, const std::string& counterKey);

    void WriteMetrics(boost::property_tree::ptree& metrics) const override;
    void WriteDimensions(boost::property_tree::ptree& dimensions) const override;

protected:
    std::string counterKey;
};

// A counter with the error text as the "error" dimension (none when the text is empty).
class ErrorAnalyticsRequest : public SimpleEventAnalyticsRequest {
public:
    ErrorAnalyticsRequest(const TransferParams& params, const std::string& counterKey,
                          const std::string& error);

    void WriteDimensions(boost::property_tree::ptree& dimensions) const override;

private:
    std::string error;
};

// One node's statistics since the previous report, with the node id as the "cdn" dimension.
class OptimizerAnalyticsRequest : public EventAnalyticsRequest {
public:
    OptimizerAnalyticsRequest(const TransferParams& params, const std::string& nodeId,
                              const NodeMetrics& metrics);

    void WriteMetrics(boost::property_tree::ptree& metrics) const override;
    void WriteDimensions(boost::property_tree::ptree& dimensions) const override;

private:
    std::string nodeId;
    NodeMetrics metrics;
};

// A post to the transfer analytics endpoint: the state, bytes and time of one stretch of a
// transfer.
class TransferAnalyticsRequest : public OutputManifest {
public:
    TransferAnalyticsRequest(const TransferParams& params, TransferState state,
                             const unsigned long& transferBytes, const unsigned long& durationMs);

    void Write(boost::property_tree::ptree& tree) const override;
    // "suspended", "completed", "canceled", or "active" for every other state.
    std::string SerializeState() const;

private:
    std::string partnerId;
    std::string packageId;
    std::string versionId;
    std::string transferId;
    TransferState state;
    std::uint64_t transferBytes;
    std::uint64_t durationMs;
};

// Milliseconds as seconds in the general stream format with 17 significant digits
// (1500 -> "1.5", 12345 -> "12.345000000000001").
std::string FormatSeconds(std::uint64_t milliseconds);

}  // namespace qrn
