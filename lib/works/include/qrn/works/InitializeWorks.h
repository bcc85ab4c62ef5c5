#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "qrn/events/TransferStatusData.h"
#include "qrn/http/Status.h"
#include "qrn/work/LimitedRetrySimpleWork.h"
#include "qrn/work/ParallelWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/SimpleWork.h"
#include "qrn/works/TransferWork.h"

namespace qrn {

class DeferredWork;
class GeolocationManifest;
class HttpManifestSource;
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
    const std::shared_ptr<const PackageManifest>& Manifest() const { return manifest; }

private:
    const std::shared_ptr<const PackageManifest> manifest;
};

// A fetched node list. Immutable, thread-safe.
class NodeListStatusData : public virtual WorkStatusData {
public:
    static std::shared_ptr<NodeListStatusData> Create(
        std::shared_ptr<const NodeListManifest> manifest);
    explicit NodeListStatusData(std::shared_ptr<const NodeListManifest> manifest);
    // "count"; "nodes" = "null" without a manifest.
    void Describe(boost::property_tree::ptree& tree) const override;
    const std::shared_ptr<const NodeListManifest>& Manifest() const { return manifest; }

private:
    const std::shared_ptr<const NodeListManifest> manifest;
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
    const std::shared_ptr<const GeolocationManifest>& Manifest() const { return manifest; }

private:
    const std::shared_ptr<const GeolocationManifest> manifest;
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
    TransferError ToTransferError() const override { return transferError; }
    // Why a proxy refused the request (407), or the request's own sentence for its failure (a
    // refused certificate); empty otherwise.
    std::string Cause() const override;
    const http::Status& Status() const { return status; }

private:
    const TransferError transferError;
    const http::Status status;
};

// A fetch of one manifest over HTTP, retried at once up to a limit; its source can be aborted.
class HttpManifestWork : public TransferWork, public LimitedRetrySimpleWork {
public:
    // Thread-safe.
    void SetHttpManifestSource(std::shared_ptr<HttpManifestSource> source);
    std::shared_ptr<HttpManifestSource> GetHttpManifestSource() const;
    // Aborts the current fetch, if any. Thread-safe.
    void InterruptTask() override;

protected:
    HttpManifestWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries,
                     WorkCompleteCallback& acquired);
    // Whether an immediate retry is still allowed; on the thread running the task.
    bool RetriesRemain() const { return Retryable().RetriesRemain(); }

private:
    // Guards source.
    mutable std::mutex sourceMutex;
    // The source of the current or last fetch.
    std::shared_ptr<HttpManifestSource> source;
};

// Fetches the package manifest of the transfer's package and version.
class GetPackageManifestWork : public HttpManifestWork {
public:
    static std::shared_ptr<GetPackageManifestWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;

protected:
    GetPackageManifestWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries);
};

// Fetches the partner's node list.
class GetNodeListWork : public HttpManifestWork {
public:
    static std::shared_ptr<GetNodeListWork> Create(std::shared_ptr<TransferWorkInterface> transfer,
                                                   std::size_t maxRetries);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;

protected:
    GetNodeListWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries);
};

// Fetches the client's geolocation; when none can be had, an empty one.
class GetGeolocationWork : public HttpManifestWork {
public:
    static std::shared_ptr<GetGeolocationWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    // Success with an empty geolocation.
    WorkStatus DefaultStatus() const;

protected:
    GetGeolocationWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries);
};

// Refuses a package whose country policy excludes the client.
class GeofenceWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<GeofenceWork> Create(std::shared_ptr<TransferWorkInterface> transfer);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    explicit GeofenceWork(std::shared_ptr<TransferWorkInterface> transfer);
};

// The package manifest and the node list, fetched side by side.
class GetManifestsWork : public TransferWork, public ParallelWork {
public:
    static std::shared_ptr<GetManifestsWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    explicit GetManifestsWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    void ConstructChildren();
};

// Manifests, geolocation, geofence, then the file layer into the deferred work.
class InitializeTransferWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<InitializeTransferWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<DeferredWork> deferredWork);
    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    explicit InitializeTransferWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    void ConstructChildren(std::shared_ptr<DeferredWork> deferredWork);
};

}  // namespace qrn
