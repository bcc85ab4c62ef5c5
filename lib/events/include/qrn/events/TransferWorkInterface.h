#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace qrn {

namespace http {
class Session;
}  // namespace http
class TransferParams;
class TransferBehavior;
class PackageManifest;
class NodeListManifest;
class GeolocationManifest;
class TransferProgressUpdater;
class WorkCompleteCallback;
class WorkflowRetryableErrorCallback;

// How works reach their transfer: its parameters, settings, manifests, progress counters and
// HTTP session, and the callbacks through which they report. Thread-safety is stated per
// operation; "Unsafe" readers take no lock.
class TransferWorkInterface {
public:
    TransferWorkInterface() = default;
    virtual ~TransferWorkInterface() = default;
    TransferWorkInterface(const TransferWorkInterface&) = delete;
    TransferWorkInterface& operator=(const TransferWorkInterface&) = delete;

    // A copy taken under the transfer's lock. Thread-safe.
    virtual TransferParams ParamsSafe() const = 0;
    // The parameters without a lock (fields written before the works start).
    virtual const TransferParams& ParamsUnsafe() const = 0;
    // Only for the preallocation check, before any file is opened.
    virtual TransferParams& ParamsMutableUnsafe() const = 0;
    // Read-only after construction. Thread-safe.
    virtual const TransferBehavior& Behavior() const = 0;
    // Set once during initialization, then read without a lock.
    virtual std::shared_ptr<const PackageManifest> Package() const = 0;
    virtual std::shared_ptr<NodeListManifest> Nodes() const = 0;
    virtual std::shared_ptr<GeolocationManifest> Geolocation() const = 0;
    // Lock-free counters. Thread-safe.
    virtual std::shared_ptr<TransferProgressUpdater> Progress() const = 0;
    // The current session; thread-safe, and a session obtained before a replacement stays usable.
    virtual std::shared_ptr<http::Session> Session() const = 0;
    // Completion callbacks for the works of the tree. Thread-safe.
    virtual WorkCompleteCallback& OnWorkComplete() = 0;
    virtual WorkCompleteCallback& OnPackageAcquire() = 0;
    virtual WorkCompleteCallback& OnNodeListAcquire() = 0;
    virtual WorkCompleteCallback& OnGeolocation() = 0;
    virtual WorkCompleteCallback& OnInitialize() = 0;
    virtual WorkflowRetryableErrorCallback& OnRetryableError() = 0;
    // A file below destPath was closed. Thread-safe.
    virtual void OnFileClose(const std::string& relativePath) = 0;
    // The download verified the first bytes of the file and they are no program's: the search
    // for programs at the end need not open it. Thread-safe; an interface that keeps no record
    // ignores it.
    virtual void OnNoProgram(const std::string& relativePath) { (void)relativePath; }
    // Whether this run was told so of the file. Thread-safe.
    virtual bool IsNoProgram(const std::string& relativePath) const {
        (void)relativePath;
        return false;
    }

    // The requests to content nodes that this transfer may make while this interface lives (one
    // run, retries included), set by the download tree from its package; 0, the start, sets no
    // limit. Thread-safe.
    void SetNodeRequestBudget(std::uint64_t budget) { nodeRequestBudget_.store(budget); }
    std::uint64_t NodeRequestBudget() const { return nodeRequestBudget_.load(); }
    // Counts one request to a content node; false once the budget is spent, and then the
    // request is not to be made. Thread-safe.
    bool TakeNodeRequest() {
        const std::uint64_t budget = nodeRequestBudget_.load();
        return budget == 0 || nodeRequests_.fetch_add(1) < budget;
    }

private:
    std::atomic<std::uint64_t> nodeRequestBudget_{0};
    std::atomic<std::uint64_t> nodeRequests_{0};
};

}  // namespace qrn
