#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "qrn/events/TransferWorkInterface.h"
#include "qrn/work/WorkCompleteCallbackRoute.h"
#include "qrn/work/WorkflowRetryableErrorCallback.h"

namespace qrn {

class StandardTransfer;
class StandardTransferData;

// The work interface of a StandardTransfer. Every report takes the transfer's lock and is
// dropped once the interface is disconnected, so works of a replaced tree cannot reach the
// transfer any more. Thread-safe as TransferWorkInterface states.
class StandardTransferWorkInterface : public TransferWorkInterface,
                                      private WorkflowRetryableErrorCallback {
public:
    // `transfer` must outlive every report made through this interface.
    StandardTransferWorkInterface(StandardTransfer& transfer,
                                  std::shared_ptr<StandardTransferData> data);

    TransferParams ParamsSafe() const override;
    const TransferParams& ParamsUnsafe() const override;
    TransferParams& ParamsMutableUnsafe() const override;
    const TransferBehavior& Behavior() const override;
    std::shared_ptr<const PackageManifest> Package() const override;
    std::shared_ptr<NodeListManifest> Nodes() const override;
    std::shared_ptr<GeolocationManifest> Geolocation() const override;
    std::shared_ptr<TransferProgressUpdater> Progress() const override;
    std::shared_ptr<http::Session> Session() const override;
    WorkCompleteCallback& OnWorkComplete() override { return workCompleteRoute; }
    WorkCompleteCallback& OnPackageAcquire() override { return packageAcquireRoute; }
    WorkCompleteCallback& OnNodeListAcquire() override { return nodeListAcquireRoute; }
    WorkCompleteCallback& OnGeolocation() override { return geolocationRoute; }
    WorkCompleteCallback& OnInitialize() override { return initializeRoute; }
    WorkflowRetryableErrorCallback& OnRetryableError() override { return *this; }
    void OnFileClose(const std::string& relativePath) override;
    void OnNoProgram(const std::string& relativePath) override;
    bool IsNoProgram(const std::string& relativePath) const override;

    // From now on every report is dropped. Thread-safe (takes the transfer's lock).
    void Disconnect();
    // Replaces the session; sessions handed out before stay usable. Thread-safe.
    void SetSession(std::shared_ptr<http::Session> session);

    const std::shared_ptr<StandardTransferData>& Data() const { return data; }

private:
    void OnWorkflowRetryableError(std::shared_ptr<const Workflow> workflow,
                                  std::shared_ptr<const Work> work,
                                  const WorkStatus& status) override;
    void OnWorkCompleteImpl(std::shared_ptr<const Work> work, const WorkStatus& status);
    void OnPackageAcquireImpl(std::shared_ptr<const Work> work, const WorkStatus& status);
    void OnNodeListAcquireImpl(std::shared_ptr<const Work> work, const WorkStatus& status);
    void OnGeolocationImpl(std::shared_ptr<const Work> work, const WorkStatus& status);
    void OnInitializeImpl(std::shared_ptr<const Work> work, const WorkStatus& status);

    StandardTransfer& transfer;
    const std::shared_ptr<StandardTransferData> data;
    mutable std::mutex sessionMutex;  // guards `session` of the data
    // Shared by the readers: the check for programs at the end asks for every file from a few
    // threads at once.
    mutable std::shared_mutex noProgramsMutex;
    std::unordered_set<std::string> noPrograms;  // guarded by noProgramsMutex
    bool connected = true;                       // guarded by the transfer's lock
    WorkCompleteCallbackRoute workCompleteRoute;
    WorkCompleteCallbackRoute packageAcquireRoute;
    WorkCompleteCallbackRoute nodeListAcquireRoute;
    WorkCompleteCallbackRoute geolocationRoute;
    WorkCompleteCallbackRoute initializeRoute;
};

}  // namespace qrn
