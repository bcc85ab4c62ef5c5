/*
 * Connects the works of a running transfer to the transfer itself. Works read shared data through
 * the getters and report back through callback routes or direct calls, and each report that
 * reaches the transfer first takes its lock and checks `connected`. Session and the no-program set
 * have their own mutexes, so using them does not contend for the transfer's lock.
 */
#include "StandardTransferWorkInterface.h"

#include "qrn/events/StandardTransferData.h"
#include "qrn/service/StandardTransfer.h"

namespace qrn {

// Each route captures `this`, so the object must stay alive and at the same address for as long as
// a work can still call one of them.
StandardTransferWorkInterface::StandardTransferWorkInterface(
    StandardTransfer& transfer, std::shared_ptr<StandardTransferData> data)
    : transfer(transfer),
      data(std::move(data)),
      workCompleteRoute(
          [this](auto work, const auto& status) { OnWorkCompleteImpl(work, status); }),
      packageAcquireRoute(
          [this](auto work, const auto& status) { OnPackageAcquireImpl(work, status); }),
      nodeListAcquireRoute(
          [this](auto work, const auto& status) { OnNodeListAcquireImpl(work, status); }),
      geolocationRoute([this](auto work, const auto& status) { OnGeolocationImpl(work, status); }),
      initializeRoute([this](auto work, const auto& status) { OnInitializeImpl(work, status); }) {}

TransferParams StandardTransferWorkInterface::ParamsSafe() const {
    // The returned copy is made before the lock is released, so it cannot mix fields from before
    // and after a change made under the same lock.
    StandardTransfer::Lock lock(transfer.mutex);
    return data->params;
}

// Takes no lock and returns a reference into the shared record, so the caller must rule out
// concurrent writes for as long as it uses the reference.
const TransferParams& StandardTransferWorkInterface::ParamsUnsafe() const { return data->params; }

// Can be const because `data` is a const pointer to a mutable record. A write here is seen by
// every holder of that record.
TransferParams& StandardTransferWorkInterface::ParamsMutableUnsafe() const { return data->params; }

const TransferBehavior& StandardTransferWorkInterface::Behavior() const { return data->behavior; }

std::shared_ptr<const PackageManifest> StandardTransferWorkInterface::Package() const {
    return data->package;
}

std::shared_ptr<NodeListManifest> StandardTransferWorkInterface::Nodes() const {
    return data->nodes;
}

std::shared_ptr<GeolocationManifest> StandardTransferWorkInterface::Geolocation() const {
    return data->geolocation;
}

std::shared_ptr<TransferProgressUpdater> StandardTransferWorkInterface::Progress() const {
    return data->status;
}

std::shared_ptr<http::Session> StandardTransferWorkInterface::Session() const {
    // Copying the shared_ptr under the mutex keeps a concurrent SetSession from replacing it
    // mid-copy, and the copy keeps the old session alive.
    std::lock_guard lock(sessionMutex);
    return data->session;
}

void StandardTransferWorkInterface::SetSession(std::shared_ptr<http::Session> session) {
    std::lock_guard lock(sessionMutex);
    data->session = std::move(session);
}

void StandardTransferWorkInterface::Disconnect() {
    // Taking the lock orders this against the check in each report: one that checks later is
    // dropped, while one that already passed may still be finishing if the transfer released the
    // lock within it.
    StandardTransfer::Lock lock(transfer.mutex);
    connected = false;
}

// Every report: under the transfer's lock, and only while connected. The transfer may release
// the lock itself; the unique lock unlocks at the end only if it still holds it.

void StandardTransferWorkInterface::OnFileClose(const std::string& relativePath) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        transfer.OnFileClose(lock, relativePath);
    }
}

// Not tied to `connected`, as it only records a path here and never enters the transfer. Reporting
// the same path twice leaves one entry.
void StandardTransferWorkInterface::OnNoProgram(const std::string& relativePath) {
    std::lock_guard lock(noProgramsMutex);
    noPrograms.insert(relativePath);
}

bool StandardTransferWorkInterface::IsNoProgram(const std::string& relativePath) const {
    std::shared_lock lock(noProgramsMutex);
    // Matches the exact string, so a path must be spelled as it was reported.
    return noPrograms.contains(relativePath);
}

// Reached through OnRetryableError(), which hands out this object itself as the callback.
void StandardTransferWorkInterface::OnWorkflowRetryableError(
    std::shared_ptr<const Workflow> workflow, std::shared_ptr<const Work> work,
    const WorkStatus& status) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        transfer.OnRetryableError(lock, std::move(workflow), std::move(work), status);
    }
}

void StandardTransferWorkInterface::OnWorkCompleteImpl(std::shared_ptr<const Work> work,
                                                       const WorkStatus& status) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        // `lock` is passed along so that the transfer can unlock it before slow or re-entrant
        // steps.
        transfer.OnWorkComplete(lock, std::move(work), status);
    }
}

void StandardTransferWorkInterface::OnPackageAcquireImpl(std::shared_ptr<const Work> work,
                                                         const WorkStatus& status) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        transfer.OnPackageAcquire(lock, std::move(work), status);
    }
}

void StandardTransferWorkInterface::OnNodeListAcquireImpl(std::shared_ptr<const Work> work,
                                                          const WorkStatus& status) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        transfer.OnNodeListAcquire(lock, std::move(work), status);
    }
}

void StandardTransferWorkInterface::OnGeolocationImpl(std::shared_ptr<const Work> work,
                                                      const WorkStatus& status) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        transfer.OnGeolocation(lock, std::move(work), status);
    }
}

void StandardTransferWorkInterface::OnInitializeImpl(std::shared_ptr<const Work> work,
                                                     const WorkStatus& status) {
    StandardTransfer::Lock lock(transfer.mutex);
    if (connected) {
        transfer.OnInitialize(lock, std::move(work), status);
    }
}

}  // namespace qrn
