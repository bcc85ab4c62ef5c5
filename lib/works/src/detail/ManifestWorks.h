#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "qrn/work/LimitedRetrySimpleWork.h"
#include "qrn/work/ParallelWork.h"
#include "qrn/works/InitializeWorks.h"

#include "detail/TransferStepWork.h"
#include "detail/TransferWork.h"

namespace qrn {

class HttpManifestSource;

// A fetch of one manifest over HTTP, retried at once up to a limit; its source can be aborted.
class HttpManifestWork : public TransferWork, public LimitedRetrySimpleWork {
public:
    // Thread-safe.
    void SetHttpManifestSource(std::shared_ptr<HttpManifestSource> source);
    std::shared_ptr<HttpManifestSource> GetHttpManifestSource() const;
    // For a fetch of several documents: makes `source` the current one, and throws
    // ManifestAbortedException when an interrupt between two fetches found the finished one.
    void TrackNextSource(std::shared_ptr<HttpManifestSource> source);
    // Aborts the current fetch, if any. Thread-safe.
    void InterruptTask() override;

protected:
    HttpManifestWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries,
                     WorkCompleteCallback& acquired);
    // Whether an immediate retry is still allowed; on the thread running the task.
    bool RetriesRemain() const { return Retryable().RetriesRemain(); }

private:
    // Guards source_.
    mutable std::mutex sourceMutex_;
    // The source of the current or last fetch.
    std::shared_ptr<HttpManifestSource> source_;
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
    friend struct detail::WorkAccess;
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
    friend struct detail::WorkAccess;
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
    friend struct detail::WorkAccess;
    GetGeolocationWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries);
};

// Refuses a package whose country policy excludes the client.
class GeofenceWork : public TransferStepWork {
public:
    static std::shared_ptr<GeofenceWork> Create(std::shared_ptr<TransferWorkInterface> transfer);
    WorkStatus ExecuteTask() override;

protected:
    friend struct detail::WorkAccess;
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
    friend struct detail::WorkAccess;
    GetManifestsWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t reserve);
};

}  // namespace qrn
