#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qrn/events/StandardTransferData.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/work/WorkCompleteCallbackRoute.h"
#include "qrn/work/WorkStatus.h"
#include "qrn/work/Workflow.h"
#include "qrn/work/WorkflowRetryableErrorCallback.h"

namespace qrn::testing {

// Counters that also remember the highest progress ever reached.
class CountingProgress : public TransferProgressUpdater {
public:
    void AddProgress(const std::uint64_t& bytes) override;
    void RemoveProgress(const std::uint64_t& bytes) override;
    void AddVerified(const std::uint64_t& bytes) override;
    void RemoveVerified(const std::uint64_t& bytes) override;
    void AddTransferred(const std::uint64_t& bytes) override;

    std::uint64_t Progress() const;
    std::uint64_t PeakProgress() const;
    std::uint64_t Verified() const;
    std::uint64_t Transferred() const;
    // Whether progress was ever taken below zero.
    bool Underflowed() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t progress_ = 0, peak_ = 0, verified_ = 0, transferred_ = 0;
    bool underflow_ = false;
};

// What a run of a work tree ended with.
struct RunOutcome {
    // The root completed (else a retryable error stopped the run).
    bool completed = false;
    std::optional<WorkStatus> status;
};

// A transfer as its works see it: parameters, behaviour, manifests and counters, and callbacks
// that record what the works report. Thread-safe.
class TestTransfer : public TransferWorkInterface,
                     private WorkflowRetryableErrorCallback,
                     public std::enable_shared_from_this<TestTransfer> {
public:
    // Told of each status a callback receives, under the transfer's lock, before it is
    // recorded: where a test keeps what the works deliver, as the transfer does.
    using Keeper =
        std::function<void(TestTransfer&, const std::string& callback, const WorkStatus&)>;

    TestTransfer(const TransferParams& params, const TransferBehavior& behavior,
                 Keeper keep = nullptr);
    ~TestTransfer() override;

    TransferParams ParamsSafe() const override;
    const TransferParams& ParamsUnsafe() const override;
    TransferParams& ParamsMutableUnsafe() const override;
    const TransferBehavior& Behavior() const override;
    std::shared_ptr<const PackageManifest> Package() const override;
    std::shared_ptr<NodeListManifest> Nodes() const override;
    std::shared_ptr<GeolocationManifest> Geolocation() const override;
    std::shared_ptr<TransferProgressUpdater> Progress() const override;
    std::shared_ptr<http::Session> Session() const override;
    WorkCompleteCallback& OnWorkComplete() override { return workCompleteRoute_; }
    WorkCompleteCallback& OnPackageAcquire() override { return packageRoute_; }
    WorkCompleteCallback& OnNodeListAcquire() override { return nodeListRoute_; }
    WorkCompleteCallback& OnGeolocation() override { return geolocationRoute_; }
    WorkCompleteCallback& OnInitialize() override { return initializeRoute_; }
    WorkflowRetryableErrorCallback& OnRetryableError() override { return *this; }
    void OnFileClose(const std::string& relativePath) override;

    void SetPackage(std::shared_ptr<const PackageManifest> package);
    void SetNodes(std::shared_ptr<NodeListManifest> nodes);
    void SetGeolocation(std::shared_ptr<GeolocationManifest> geolocation);

    // Runs `root` in a workflow on the transfer pool until it completes or hits a retryable
    // error; the workflow is released before returning.
    RunOutcome Run(std::shared_ptr<Work> root, std::size_t maxRunning = 8);
    // Runs a workflow whose root reports through OnWorkComplete.
    RunOutcome RunWorkflow(std::shared_ptr<Workflow> workflow);

    const CountingProgress& Counters() const { return *progress_; }
    std::vector<std::string> ClosedFiles() const;
    // The statuses each named callback received.
    std::vector<WorkStatus> Reports(const std::string& callback) const;

private:
    void OnWorkflowRetryableError(std::shared_ptr<const Workflow> workflow,
                                  std::shared_ptr<const Work> work,
                                  const WorkStatus& status) override;
    void Record(const std::string& callback, const WorkStatus& status);

    Keeper keep_;
    std::shared_ptr<StandardTransferData> data_;
    std::shared_ptr<CountingProgress> progress_;
    mutable std::recursive_mutex mutex_;
    std::condition_variable_any changed_;
    std::map<std::string, std::vector<WorkStatus>> reports_;
    std::vector<std::string> closedFiles_;
    bool rootDone_ = false;
    bool retryableError_ = false;
    std::optional<WorkStatus> rootStatus_;
    WorkCompleteCallbackRoute workCompleteRoute_;
    WorkCompleteCallbackRoute packageRoute_;
    WorkCompleteCallbackRoute nodeListRoute_;
    WorkCompleteCallbackRoute geolocationRoute_;
    WorkCompleteCallbackRoute initializeRoute_;
    // Told of the end of the tree Run runs.
    WorkCompleteCallbackRoute rootRoute_;
};

}  // namespace qrn::testing
