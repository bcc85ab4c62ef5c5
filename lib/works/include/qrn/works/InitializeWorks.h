#pragma once

#include <memory>
#include <string>

#include "qrn/events/TransferStatusData.h"
#include "qrn/http/Status.h"
#include "qrn/work/WorkStatusData.h"

// What the initialization of a transfer hands to the transfer: the manifests it fetched, and why
// a fetch failed.

namespace qrn {

class GeolocationManifest;
class NodeListManifest;
class PackageManifest;

// A fetched package manifest. Immutable, thread-safe.
class PackageStatusData : public virtual WorkStatusData {
public:
    static std::shared_ptr<PackageStatusData> Create(
        std::shared_ptr<const PackageManifest> manifest);
    explicit PackageStatusData(std::shared_ptr<const PackageManifest> manifest);
    // "packageId", "partnerId", "versionId"; "package" = "null" without a manifest.
    void Describe(boost::property_tree::ptree& tree) const override;
    const std::shared_ptr<const PackageManifest>& Manifest() const { return manifest_; }

private:
    const std::shared_ptr<const PackageManifest> manifest_;
};

// A fetched node list. Immutable, thread-safe.
class NodeListStatusData : public virtual WorkStatusData {
public:
    static std::shared_ptr<NodeListStatusData> Create(
        std::shared_ptr<const NodeListManifest> manifest);
    explicit NodeListStatusData(std::shared_ptr<const NodeListManifest> manifest);
    // "count"; "nodes" = "null" without a manifest.
    void Describe(boost::property_tree::ptree& tree) const override;
    const std::shared_ptr<const NodeListManifest>& Manifest() const { return manifest_; }

private:
    const std::shared_ptr<const NodeListManifest> manifest_;
};

// The client's geolocation; as an error it names the refused country. Immutable, thread-safe.
class GeolocationStatusData : public TransferStatusData {
public:
    static std::shared_ptr<GeolocationStatusData> Create(
        std::shared_ptr<const GeolocationManifest> manifest);
    explicit GeolocationStatusData(std::shared_ptr<const GeolocationManifest> manifest);
    // "ip" and "country" when a country is known, else "geolocation" = "null".
    void Describe(boost::property_tree::ptree& tree) const override;
    // "error|10|" and the country code, or "null" without a manifest.
    std::string ErrorSummary() const override;
    TransferError ToTransferError() const override { return TransferError::Geofenced; }
    const std::shared_ptr<const GeolocationManifest>& Manifest() const { return manifest_; }

private:
    const std::shared_ptr<const GeolocationManifest> manifest_;
};

// A failed manifest request. Immutable, thread-safe.
class HttpManifestStatusData : public TransferStatusData {
public:
    static std::shared_ptr<HttpManifestStatusData> Create(TransferError transferError,
                                                          const http::Status& status);
    HttpManifestStatusData(TransferError transferError, const http::Status& status);
    HttpManifestStatusData(const HttpManifestStatusData&) = delete;
    HttpManifestStatusData& operator=(const HttpManifestStatusData&) = delete;

    // "httpResult", "httpResponseCode", "requestTimeMs", "ip", the proxy, "errorSummary",
    // "errorDetails" and, when the request knows one, "errorCause".
    void Describe(boost::property_tree::ptree& tree) const override;
    // Empty without error; else "error|manifest|" ["proxy|"] error "|" state "|" summary.
    std::string ErrorSummary() const override;
    TransferError ToTransferError() const override { return transferError_; }
    // Why a proxy refused the request (407), or the request's own sentence for its failure (a
    // refused certificate); empty otherwise.
    std::string Cause() const override;
    const http::Status& Status() const { return status_; }

private:
    const TransferError transferError_;
    const http::Status status_;
};

}  // namespace qrn
