/*
 * Drives one package transfer from initializing through transferring to completed, canceled or
 * suspended, by steering a workflow and reacting to what its works report. Client calls take the
 * mutex and pass it to overloads that expect it held; the callbacks of the works use the same kind
 * of lock to check results, store manifests and move the state. Parameters, status and manifests
 * sit in one shared data object, which a suspension replaces with a new one. Events are built
 * under the lock and tracked after its release, so a path that ends in an event comes back
 * unlocked. A start needs completed initialization, a restore a suspended transfer.
 */
#include "qrn/service/StandardTransfer.h"

#include <algorithm>
#include <set>
#include <vector>

#include "qrn/common/Path.h"
#include "qrn/events/StandardTransferData.h"
#include "qrn/events/TransferEvents.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"
#include "qrn/http/SessionFactory.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/work/WorkManager.h"
#include "qrn/work/Workflow.h"
#include "qrn/works/InitializeWorks.h"
#include "qrn/works/TransferRootWorks.h"

#include "StandardTransferWorkInterface.h"

namespace qrn {

// The workflow is created here but not started: Initialize starts it for a new transfer, Restore
// for one whose parameters say it was suspended. The second kind begins as Suspended, so
// Initialize refuses it, and Restore finds this workflow waiting and uses it.
StandardTransfer::StandardTransfer(const TransferParams& params, const TransferBehavior& behavior,
                                   TransferWorkflowFactory& workflowFactory)
    : workflowFactory(workflowFactory) {
    Lock lock(mutex);
    Reset(params, behavior);
    CreateWorkflow();
    if (data->params.suspended) {
        SetState(TransferState::Suspended);
    }
}

StandardTransfer::~StandardTransfer() {
    // The service destroys its transfers after its pools, so no work runs any more and a
    // workflow still held (a restored transfer never started) is dropped right here.
    if (workInterface) {
        // The interface was built with a reference to this object, and WorkInterface hands out
        // shared pointers to it, so it can outlive the transfer. The link is cut first.
        workInterface->Disconnect();
    }
}

// ---- Public operations: lock, then the locked counterpart.

TransferStatus StandardTransfer::Initialize() {
    // The locked overload may give the mutex back before it returns, so these wrappers read no
    // member after the call.
    Lock lock(mutex);
    return Initialize(lock);
}

TransferStatus StandardTransfer::Start(const std::string& destPath) {
    Lock lock(mutex);
    return Start(lock, destPath);
}

TransferStatus StandardTransfer::Cancel(bool deleteFiles) {
    Lock lock(mutex);
    return Cancel(lock, deleteFiles);
}

TransferStatus StandardTransfer::Pause() {
    Lock lock(mutex);
    return Pause(lock);
}

TransferStatus StandardTransfer::Resume() {
    Lock lock(mutex);
    return Resume(lock);
}

TransferStatus StandardTransfer::Retry() {
    Lock lock(mutex);
    return Retry(lock);
}

TransferStatus StandardTransfer::Suspend() {
    Lock lock(mutex);
    return Suspend(lock);
}

TransferStatus StandardTransfer::Restore() {
    Lock lock(mutex);
    return Restore(lock);
}

TransferStatus StandardTransfer::GetStatus() const {
    Lock lock(mutex);
    // The interval is in seconds and the mark in milliseconds: 30 becomes 30000, and the first
    // poll after more than 30000 active milliseconds sends the event. The event depends on a
    // client polling for the status.
    const std::uint64_t intervalMillis = data->behavior.config.periodicEventInterval * 1000;
    if (data->status->ActiveMillisSinceMark() > intervalMillis) {
        TransferPeriodicEvent event(lock, workInterface, data->status);
        return ResolveEventAndLock(lock, event);
    }
    return GetStatus(lock);
}

// Suspend replaces the interface, so a caller that keeps this pointer can be left with one that
// has been disconnected.
std::shared_ptr<TransferWorkInterface> StandardTransfer::WorkInterface() {
    Lock lock(mutex);
    return workInterface;
}

// ---- Helpers.

TransferState StandardTransfer::State() const { return data->status->Status().state; }
TransferError StandardTransfer::Error() const { return data->status->Status().error; }
bool StandardTransfer::Retryable() const { return data->status->Status().retryable; }
bool StandardTransfer::IsEnded() const { return IsEndedState(State()); }
// An error without the retryable flag is final whatever the state says; with the flag the transfer
// stays active and waits for Retry. A transfer in Transferring with ConnectionFailed can be
// either, by that flag alone.
bool StandardTransfer::IsFatal() const { return Error() != TransferError::None && !Retryable(); }
bool StandardTransfer::IsActive() const {
    return !IsEnded() && (Error() == TransferError::None || Retryable());
}
void StandardTransfer::SetState(TransferState state) { data->status->SetState(state); }
void StandardTransfer::SetError(TransferError error, bool retryable, std::string cause) {
    data->status->SetError(error, retryable, std::move(cause));
}

// Disconnects the old interface, then pairs new data with a new interface. The workflow is not
// touched: it was made for the old interface, so a caller that resets a transfer with a workflow
// has to release that as well.
void StandardTransfer::Reset(const TransferParams& params, const TransferBehavior& behavior) {
    if (workInterface) {
        workInterface->Disconnect();
    }
    data = std::make_shared<StandardTransferData>(params, behavior);
    workInterface = std::make_shared<StandardTransferWorkInterface>(*this, data);
}

// Does nothing when a workflow exists, so Restore can call it after construction, where one is
// waiting, and after Suspend, which released the old one. It has to come after Reset, because the
// new workflow is tied to the current interface for its works and its retryable errors.
void StandardTransfer::CreateWorkflow() {
    if (workflow) {
        return;
    }
    workflow = workflowFactory.CreateWorkflow(workInterface);
    workflow->AddRetryableErrorCallback(workInterface->OnRetryableError());
}

// Worth calling without a workflow too: PostRelease frees the destination folder before it looks
// at its argument.
void StandardTransfer::ReleaseWorkflow() { PostRelease(std::move(workflow)); }

void StandardTransfer::PostRelease(std::shared_ptr<Workflow> released) {
    workflow.reset();
    // Every release ends the transfer's run, and its works are interrupted: the destination is
    // free at once, so that a restore of this transfer can take it again right away.
    destinationLock.reset();
    if (!released) {
        return;
    }
    // The caller may be inside one of the workflow's own callbacks, so the last reference is
    // dropped on the control pool instead.
    data->behavior.controlWorkManager.StartFunctor([released]() mutable { released.reset(); });
}

// Copies the status under the lock, then unlocks and tracks the event, so that tracking holds up
// no other operation. The lock is released on return, and callers must not touch shared fields
// afterwards.
TransferStatus StandardTransfer::ResolveEventAndLock(Lock& lock, const TransferEvent& event) const {
    TransferStatus status = GetStatus(lock);
    lock.unlock();
    event.Track();
    return status;
}

// Ends the transfer with an error that cannot be retried and returns with the lock released, so
// callers leave at once. The state stays as it is. The error alone makes IsActive false, so
// callbacks that arrive while the workflow is being killed find an inactive transfer and return.
void StandardTransfer::KillTransferAndLock(Lock& lock, const std::string& message,
                                           TransferError error) {
    SetError(error, false);
    auto errorData = TransferErrorData::Create(error, message);
    TransferFatalErrorEvent event(lock, workInterface, data->status, errorData);
    // The reference is taken over while the lock is still held, so no other operation can see
    // a workflow that is being killed, and nothing clears the member outside the lock.
    std::shared_ptr<Workflow> killed = std::move(workflow);
    workflow.reset();
    std::shared_ptr<void> destination = std::move(destinationLock);
    // Suspend may replace the member as soon as the lock is free; this copy keeps the behavior
    // used below alive.
    std::shared_ptr<StandardTransferData> keep = data;
    lock.unlock();
    if (killed) {
        // Outside the lock: the workflow's callbacks take it.
        killed->Kill(WorkStatus(WorkResult::Error, errorData));
        // PostRelease gives up the folder lock at once; here the functor holds it together with
        // the workflow and resets the workflow first.
        keep->behavior.controlWorkManager.StartFunctor([killed, destination]() mutable {
            killed.reset();
            destination.reset();
        });
    }
    event.Track();
}

// Unlike KillTransferAndLock, this keeps the lock and tracks nothing, so the caller can still add
// a cause and build its own event. The state is left alone: a failed download stays Transferring,
// with a final error.
void StandardTransfer::EndTransfer(TransferError error) {
    SetError(error, false);
    if (workflow) {
        workflow->Interrupt();
    }
    ReleaseWorkflow();
}

// True when exactly one of the two paths is set, or when both are the same string. With /games/a
// stored, the unset marker and /games/a are accepted and /games/b is not. The comparison is
// literal, so /games/a/ is refused as well.
bool StandardTransfer::IsDestPathUnambiguouslySpecified(const std::string& dest) const {
    const std::string& current = data->params.destPath;
    const bool currentUnset = current == TransferStatus::Uninitialized;
    const bool destUnset = dest == TransferStatus::Uninitialized;
    if (currentUnset && destUnset) {
        return false;
    }
    if (currentUnset || destUnset) {
        return true;
    }
    return current == dest;
}

bool StandardTransfer::IsProgressComplete(Lock& lock) const {
    if (!data->package) {
        return false;
    }
    const TransferState state = State();
    // The paused state counts too, because the last work can report its success after Pause has
    // changed the state.
    if (state != TransferState::Transferring && state != TransferState::TransferringPaused) {
        return false;
    }
    if (Error() != TransferError::None) {
        return false;
    }
    const TransferStatus status = GetStatus(lock);
    // Three counters and the manifest must agree. For a package of 500 bytes, progress, verified
    // and total must each be 500; with 500 in progress but 480 verified the transfer is not
    // complete.
    return status.progressBytes == status.verifiedBytes &&
           status.verifiedBytes == status.totalBytes &&
           status.totalBytes == data->package->TotalFileSize();
}

// Gathers candidates, drops those that were there before the transfer, and deletes the rest on the
// control pool. With a and b closed, a restored package of a, b and c, and b already there at the
// start, a and c are deleted.
void StandardTransfer::DeleteClosedFiles() {
    std::vector<std::string> paths(data->closedFiles.begin(), data->closedFiles.end());
    if (data->params.suspended && data->package) {
        // Suspended before (in this process or an earlier one): the files of the earlier runs
        // were closed into data that is gone. The package names them all.
        for (const auto& file : data->package->Files()) paths.push_back(file->Path());
    }
    // Only what the transfer made goes: never a file that was there before it started, and
    // nothing at all when that is not known (a record from before it was kept).
    const auto& existing = data->params.existingFiles;
    std::erase_if(paths, [&](const std::string& path) {
        return !existing || existing->contains(path);
    });
    // A path can come from both the closed files and the package. Sorting puts equal paths side by
    // side, which std::unique needs to drop the repeats.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // The functor runs later and without the lock, so it holds the data itself: a Reset or the end
    // of the transfer in between does not take the file system reference or the destination path
    // away.
    std::shared_ptr<StandardTransferData> held = data;
    data->behavior.controlWorkManager.StartFunctor([held, paths]() {
        for (const auto& path : paths) {
            try {
                held->behavior.filesystem.DeleteSharedFile(held->params.destPath, path, true);
            } catch (...) {
                // One file that cannot be deleted does not keep the others.
            }
        }
    });
    // The functor has its own copy of the paths, so the set can be emptied before the deletion has
    // run.
    data->closedFiles.clear();
}

// DeleteClosedFiles tells an empty set from a null pointer: empty means that none of the package's
// files was there, so the candidates may go, while null means that it is not known, so they all
// stay. This returns a set even without a package.
std::shared_ptr<const std::set<std::string>> StandardTransfer::FindExistingFiles(
    const file::Filesystem& filesystem, const std::string& destPath,
    const std::shared_ptr<const PackageManifest>& package) {
    auto existing = std::make_shared<std::set<std::string>>();
    if (!package) return existing;
    for (const auto& file : package->Files()) {
        if (filesystem.Exists(file::Path::Join(destPath, file->Path()))) existing->insert(file->Path());
    }
    return existing;
}

// ---- Client operations.

TransferStatus StandardTransfer::GetStatus(Lock& lock) const {
    return data->status->ToTransferStatus();
}

TransferStatus StandardTransfer::Initialize(Lock& lock) {
    // Starting the workflow is the last condition, so it is tried only when the other checks hold.
    // The state remains Initializing until OnInitialize moves it on.
    if (State() != TransferState::Initializing || Error() != TransferError::None || !workflow ||
        !workflow->Start()) {
        return GetStatus(lock);
    }
    TransferInitializeEvent event(lock, workInterface);
    return ResolveEventAndLock(lock, event);
}

// OnInitialize left the workflow interrupted, and this resumes it with a destination. The order
// matters: lock the folder, store the path, note the existing files, then change the state and let
// the works write. Initialized also implies a package, since OnInitialize does not set that state
// without one.
TransferStatus StandardTransfer::Start(Lock& lock, const std::string& destPath) {
    if (!IsDestPathUnambiguouslySpecified(destPath) || State() != TransferState::Initialized ||
        Error() != TransferError::None || !workflow) {
        return GetStatus(lock);
    }
    const std::string& dest =
        data->params.destPath == TransferStatus::Uninitialized ? destPath : data->params.destPath;
    try {
        // Taken before the path is stored, so a refusal leaves the parameters unchanged. The
        // member holds the folder until the workflow is released or killed.
        destinationLock = data->behavior.filesystem.LockFolder(dest);
    } catch (const file::InUseException&) {
        // Refused before anything is written, the lock still held: a stored transfer keeps its
        // record for a later run, and a new one is never stored.
        EndTransfer(TransferError::DestinationInUse);
        // Set a second time because EndTransfer records the error without a cause.
        SetError(TransferError::DestinationInUse, false,
                 "the destination folder " + dest +
                     " is being written by another transfer; two transfers into one folder "
                     "would mix their files: wait until it ends, or choose another folder");
        return GetStatus(lock);
    } catch (...) {
        // A folder that cannot be opened: the works report it as they open their files.
    }
    if (data->params.destPath == TransferStatus::Uninitialized) {
        data->params.destPath = destPath;
    }
    // Scanned once and kept: the parameters survive a suspension, and a new scan after a restore
    // would take files written by the earlier run for the user's own.
    if (!data->params.existingFiles) {
        // Before any work writes: what is there now is the user's, never deleted by a cancel.
        data->params.existingFiles = FindExistingFiles(data->behavior.filesystem,
                                                       data->params.destPath, data->package);
    }
    SetState(TransferState::Transferring);
    // The event copies the parameters, so it is built before the works run: once resumed,
    // the preallocation check writes to them without the lock.
    TransferStartEvent event(lock, workInterface);
    workflow->Resume();
    return ResolveEventAndLock(lock, event);
}

TransferStatus StandardTransfer::Pause(Lock& lock) {
    const TransferState state = State();
    // Interrupt is tried only in a state that can be paused, and when it refuses, the state stays
    // as it was. Initialized is not among them, as OnInitialize has already interrupted the
    // workflow there.
    if ((state != TransferState::Initializing && state != TransferState::Transferring) ||
        !workflow || !workflow->Interrupt()) {
        return GetStatus(lock);
    }
    // Two paused states keep the phase apart, so that Resume can return to the right one.
    SetState(state == TransferState::Initializing ? TransferState::InitializingPaused
                                                  : TransferState::TransferringPaused);
    TransferPauseEvent event(lock, workInterface);
    return ResolveEventAndLock(lock, event);
}

TransferStatus StandardTransfer::Resume(Lock& lock) {
    const TransferState state = State();
    if ((state != TransferState::InitializingPaused &&
         state != TransferState::TransferringPaused) ||
        !workflow) {
        return GetStatus(lock);
    }
    // Built before the works run again, as in Start; dropped when the resume is refused.
    SetState(state == TransferState::InitializingPaused ? TransferState::Initializing
                                                        : TransferState::Transferring);
    TransferResumeEvent event(lock, workInterface);
    if (!workflow->Resume()) {
        // The lock was held throughout, so no other operation saw the state change that is undone
        // here.
        SetState(state);
        return GetStatus(lock);
    }
    return ResolveEventAndLock(lock, event);
}

// Leaves the state alone, because a retryable error did not change it either: a transfer that
// failed in Transferring goes on in Transferring.
TransferStatus StandardTransfer::Retry(Lock& lock) {
    if (Error() == TransferError::None || !Retryable()) {
        return GetStatus(lock);
    }
    if (Error() == TransferError::ConnectionFailed) {
        // Connections of the failed session may be the cause; start over with fresh ones.
        workInterface->SetSession(data->behavior.sessionFactory.Create());
    }
    // The error is cleared only after the workflow has accepted the retry. On a refusal it stays,
    // and Retry can be called again.
    if (!workflow || !workflow->Retry()) {
        return GetStatus(lock);
    }
    SetError(TransferError::None, false);
    TransferRetryEvent event(lock, workInterface);
    return ResolveEventAndLock(lock, event);
}

// Swaps the data for a fresh set marked as suspended and drops the workflow; a later Restore
// builds a new one and runs the initialization again.
TransferStatus StandardTransfer::Suspend(Lock& lock) {
    const TransferState state = State();
    const bool beforeTransfer = state == TransferState::Initializing ||
                                state == TransferState::InitializingPaused ||
                                state == TransferState::Initialized;
    // The flag stays set after the first suspension, so a restored transfer that is still
    // Initializing is suspended again instead of being canceled here.
    if (!data->params.suspended && beforeTransfer) {
        // Never suspended and nothing transferred yet: nothing worth keeping.
        return Cancel(lock, false);
    }
    if (state == TransferState::Unknown || state == TransferState::Suspended ||
        state == TransferState::Canceled) {
        return GetStatus(lock);
    }
    // A retryable error passes this check, so such a transfer can be suspended; a final error
    // stops it here.
    if ((state == TransferState::Completed && Error() != TransferError::None) || IsFatal()) {
        return GetStatus(lock);
    }
    // Reset replaces both, and the event at the end needs the old ones.
    std::shared_ptr<StandardTransferWorkInterface> oldInterface = workInterface;
    std::shared_ptr<TransferStatusImpl> oldStatus = data->status;
    const TransferParams params = data->params;
    const TransferBehavior behavior = data->behavior;
    // Comes before the flag and the state, because both are written to the new data. The copied
    // parameters carry the destination, the version and the list of existing files into the next
    // run.
    Reset(params, behavior);
    data->params.suspended = true;
    SetState(TransferState::Suspended);
    if (workflow) {
        workflow->Interrupt();
    }
    ReleaseWorkflow();
    // A completed transfer becomes Suspended as well, but its run was already over, so no suspend
    // event is tracked.
    if (state == TransferState::Completed) {
        return GetStatus(lock);
    }
    // The event describes the transfer as it was.
    TransferSuspendEvent event(lock, oldInterface, oldStatus);
    return ResolveEventAndLock(lock, event);
}

TransferStatus StandardTransfer::Restore(Lock& lock) {
    if (State() != TransferState::Suspended || Error() != TransferError::None) {
        return GetStatus(lock);
    }
    const std::string unmet = ManifestTrust::UnmetRequirement(
        data->params.publicKeys, data->params.signaturesRequired,
        data->behavior.config.publicEdKeys);
    if (!unmet.empty()) {
        // Stays suspended with its record, for a service that trusts its keys, or a cancel.
        SetError(TransferError::TrustRequirementUnmet, false, unmet);
        return GetStatus(lock);
    }
    CreateWorkflow();
    // The callbacks of the works need the mutex held here, so none of them can find the state
    // still Suspended between this call and the next line.
    workflow->Start();
    SetState(TransferState::Initializing);
    TransferRestoreEvent event(lock, workInterface);
    return ResolveEventAndLock(lock, event);
}

TransferStatus StandardTransfer::Cancel(Lock& lock, bool deleteFiles) {
    // Stands before the check for ended transfers, so files can still be deleted after the
    // transfer has completed or failed.
    if (deleteFiles && !(State() == TransferState::Suspended && Error() == TransferError::None)) {
        // Raised before the paths are gathered, for works that still have a file open: OnFileClose
        // looks at this flag.
        data->deleteOnClose = true;
        DeleteClosedFiles();
    }
    if (IsEnded() || IsFatal()) {
        return GetStatus(lock);
    }
    SetState(TransferState::Canceled);
    if (workflow) {
        workflow->Interrupt();
    }
    ReleaseWorkflow();
    TransferCancelEvent event(lock, workInterface, data->status);
    return ResolveEventAndLock(lock, event);
}

// ---- Work callbacks.

namespace {

// The paused state counts, because a work that was under way when Pause was called can still
// deliver its result.
bool IsInitializing(TransferState state) {
    return state == TransferState::Initializing || state == TransferState::InitializingPaused;
}

}  // namespace

// Stores the package manifest that the later steps rest on. Results for an inactive transfer and
// results other than success are ignored; OnWorkComplete deals with the failures.
void StandardTransfer::OnPackageAcquire(Lock& lock, std::shared_ptr<const Work> work,
                                        const WorkStatus& status) {
    if (!IsActive() || status.result != WorkResult::Success) {
        return;
    }
    if (!IsInitializing(State())) {
        return KillTransferAndLock(
            lock, "Transfer::OnPackageAcquire called but transfer is not initializing",
            TransferError::Internal);
    }
    // The cast gives null for missing data and for data of another type, so one test covers both.
    auto record = std::dynamic_pointer_cast<PackageStatusData>(status.data);
    if (!record || !record->Manifest()) {
        return KillTransferAndLock(lock,
                                   "Transfer::OnPackageAcquire called but data is not "
                                   "PackageStatusData or package is null",
                                   TransferError::Internal);
    }
    const auto& package = record->Manifest();
    // Partner and package must be the ones asked for. The version is not compared but taken over
    // from the manifest below.
    if (package->PartnerId() != data->params.partnerId || package->Id() != data->params.packageId) {
        return KillTransferAndLock(
            lock, "Transfer::OnPackageAcquire called but package does not match ids",
            TransferError::PackageUnavailable);
    }
    data->package = package;
    // Kept in the parameters, which Suspend copies into the new data, so the version is still
    // known after a restore.
    data->params.versionId = package->VersionId();
}

// The node list, package and geolocation may arrive in any order: each callback fills its own
// field, and OnInitialize checks that all three are there.
void StandardTransfer::OnNodeListAcquire(Lock& lock, std::shared_ptr<const Work> work,
                                         const WorkStatus& status) {
    if (!IsActive() || status.result != WorkResult::Success) {
        return;
    }
    if (!IsInitializing(State())) {
        return KillTransferAndLock(
            lock, "Transfer::OnNodeListAcquire called but transfer is not initializing",
            TransferError::Internal);
    }
    auto record = std::dynamic_pointer_cast<NodeListStatusData>(status.data);
    if (!record || !record->Manifest()) {
        return KillTransferAndLock(lock,
                                   "Transfer::OnNodeListAcquire called but data is not "
                                   "NodeListStatusData or nodelist is null",
                                   TransferError::Internal);
    }
    // The data keeps a pointer to a non-const list, so the const is cast away. The list itself is
    // shared, not copied.
    data->nodes = std::const_pointer_cast<NodeListManifest>(record->Manifest());
}

void StandardTransfer::OnGeolocation(Lock& lock, std::shared_ptr<const Work> work,
                                     const WorkStatus& status) {
    if (!IsActive() || status.result != WorkResult::Success) {
        return;
    }
    if (!IsInitializing(State())) {
        return KillTransferAndLock(
            lock, "Transfer::OnGeolocation called but transfer is not initializing",
            TransferError::Internal);
    }
    auto record = std::dynamic_pointer_cast<GeolocationStatusData>(status.data);
    if (!record || !record->Manifest()) {
        return KillTransferAndLock(lock,
                                   "Transfer::OnGeolocation called but data is not "
                                   "GeolocationStatusData or geolocation is null",
                                   TransferError::Internal);
    }
    data->geolocation = std::const_pointer_cast<GeolocationManifest>(record->Manifest());
}

// Closes the first phase. The transfer becomes Initialized only when all three manifests are
// stored; a missing one is an internal error and kills it.
void StandardTransfer::OnInitialize(Lock& lock, std::shared_ptr<const Work> work,
                                    const WorkStatus& status) {
    if (!IsActive() || status.result != WorkResult::Success) {
        return;
    }
    if (!IsInitializing(State())) {
        return KillTransferAndLock(lock,
                                   "Transfer::OnInitialize called but transfer is not initializing",
                                   TransferError::Internal);
    }
    if (!data->package) {
        return KillTransferAndLock(lock, "Transfer::OnInitialize called but package is missing",
                                   TransferError::Internal);
    }
    if (!data->nodes) {
        return KillTransferAndLock(lock, "Transfer::OnInitialize called but nodelist is missing",
                                   TransferError::Internal);
    }
    if (!data->geolocation) {
        return KillTransferAndLock(lock, "Transfer::OnInitialize called but geolocation is missing",
                                   TransferError::Internal);
    }
    SetState(TransferState::Initialized);
    // Dereferences the package, so it relies on the check above.
    data->status->Initialize(*data->package);
    if (workflow) {
        // Waits for Start, which resumes it.
        workflow->Interrupt();
    }
    TransferInitializeCompleteEvent event(lock, workInterface);
    ResolveEventAndLock(lock, event);
}

// Decides how the run ends. Success completes the transfer only when the byte counts agree, a
// failure must carry a usable error, and whatever breaks these rules kills the transfer as an
// internal error.
void StandardTransfer::OnWorkComplete(Lock& lock, std::shared_ptr<const Work> work,
                                      const WorkStatus& status) {
    if (!IsActive()) {
        return;
    }
    switch (status.result) {
        // Neither result ends the transfer: an interrupted one can be resumed, and retryable
        // errors are recorded by OnRetryableError.
        case WorkResult::Interrupted:
        case WorkResult::RetryableError:
            return;
        case WorkResult::Success: {
            if (!IsProgressComplete(lock)) {
                return KillTransferAndLock(lock,
                                           "Transfer::OnWorkComplete called with Success result "
                                           "but progress is not complete",
                                           TransferError::Internal);
            }
            SetState(TransferState::Completed);
            if (workflow) {
                workflow->Interrupt();
            }
            ReleaseWorkflow();
            TransferCompleteEvent event(lock, workInterface, data->status);
            ResolveEventAndLock(lock, event);
            return;
        }
        case WorkResult::Failure:
        case WorkResult::Error: {
            auto record = std::dynamic_pointer_cast<TransferStatusData>(status.data);
            if (!record) {
                return KillTransferAndLock(lock,
                                           "Transfer::OnWorkComplete called with error result but "
                                           "data is not TransferStatusData",
                                           TransferError::Internal);
            }
            const TransferError error = record->ToTransferError();
            if (error == TransferError::None) {
                return KillTransferAndLock(lock,
                                           "Transfer::OnWorkComplete called with error result but "
                                           "data->ToTransferError() is None",
                                           TransferError::Internal);
            }
            EndTransfer(error);
            // EndTransfer sets the error without its cause; this adds it before the event is built
            // from the status.
            SetError(error, false, record->Cause());
            TransferFatalErrorEvent event(lock, workInterface, data->status, record);
            ResolveEventAndLock(lock, event);
            return;
        }
    }
}

// Records the error as retryable and keeps state and workflow, so that Retry can pick up the same
// workflow.
void StandardTransfer::OnRetryableError(Lock& lock, std::shared_ptr<const Workflow> reporter,
                                        std::shared_ptr<const Work> work,
                                        const WorkStatus& status) {
    // An error already recorded wins: later reports are dropped and do not overwrite its cause.
    if (IsEnded() || Error() != TransferError::None) {
        return;
    }
    // Pointers are compared, not contents: a report from a workflow that has been released or
    // replaced does not belong to this run.
    if (reporter.get() != workflow.get()) {
        return KillTransferAndLock(lock,
                                   "Transfer::OnWorkflowRetryableError called on wrong workflow",
                                   TransferError::Internal);
    }
    // The result must be a retryable error with its retry flag cleared; any other combination
    // breaks what this callback expects.
    if (status.result != WorkResult::RetryableError || status.retry) {
        return KillTransferAndLock(
            lock, "Transfer::OnWorkflowRetryableError called with incorrect status",
            TransferError::Internal);
    }
    auto record = std::dynamic_pointer_cast<TransferStatusData>(status.data);
    if (!record) {
        return KillTransferAndLock(lock,
                                   "Transfer::OnWorkflowRetryableError called with invalid data",
                                   TransferError::Internal);
    }
    const TransferError error = record->ToTransferError();
    if (error == TransferError::None) {
        return KillTransferAndLock(
            lock, "Transfer::OnWorkflowRetryableError called with TransferError::None",
            TransferError::Internal);
    }
    SetError(error, true, record->Cause());
    TransferRetryableErrorEvent event(lock, workInterface, data->status, record);
    ResolveEventAndLock(lock, event);
}

// Cancel raises the flag and gathers the closed files under the same mutex, so a closing path is
// either in the set by then or finds the flag raised here.
void StandardTransfer::OnFileClose(Lock& lock, const std::string& path) {
    if (!data->deleteOnClose) {
        data->closedFiles.insert(path);
        return;
    }
    // Canceled with deletion meanwhile: the file goes at once.
    std::shared_ptr<StandardTransferData> held = data;
    // Released before the file system call, so a slow deletion does not block other operations.
    // The held data stays valid without the lock.
    lock.unlock();
    try {
        held->behavior.filesystem.DeleteSharedFile(held->params.destPath, path, true);
    } catch (...) {
    }
}

}  // namespace qrn
