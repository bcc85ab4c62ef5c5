#pragma once

#include <memory>
#include <set>
#include <string>

#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "qrn/events/TransferState.h"
#include "qrn/service/Transfer.h"

namespace qrn {

namespace file {
class Filesystem;
}  // namespace file
class PackageManifest;
class StandardTransferData;
class StandardTransferWorkInterface;
class TransferBehavior;
class TransferEvent;
class TransferParams;
class TransferWorkflowFactory;
class Work;
class WorkStatus;
class Workflow;

// The state machine behind every contract operation on one transfer: moves the state in
// answer to client operations and to the reports of its works, drives its workflow
// accordingly and raises an event for every change. Every public operation is thread-safe;
// events are tracked after the transfer's lock is released.
class StandardTransfer : public Transfer {
public:
    using Lock = boost::unique_lock<boost::recursive_mutex>;

    // Creates the data, the work interface and the workflow; the transfer begins Suspended
    // when the parameters say so, else Initializing. The factory must outlive the transfer.
    StandardTransfer(const TransferParams& params, const TransferBehavior& behavior,
                     TransferWorkflowFactory& workflowFactory);
    ~StandardTransfer() override;

    TransferStatus Initialize() override;
    TransferStatus Start(const std::string& destPath) override;
    bool CanTransferTo(const std::string& destPath) const override;
    bool CopyFromSource(const std::string& sourcePath, const std::string& destPath) const override;
    bool IsSuperset(const std::string& path, bool skipHidden) const override;
    bool IsSubset(const std::string& path, bool checkSize) const override;
    // Raises the periodic event when enough active time passed since the previous one.
    TransferStatus GetStatus() const override;
    TransferStatus Cancel(bool deleteFiles) override;
    TransferStatus Pause() override;
    TransferStatus Resume() override;
    TransferStatus Retry() override;
    TransferStatus Suspend() override;
    TransferStatus Restore() override;
    std::shared_ptr<TransferWorkInterface> WorkInterface() override;
    std::string GetNodeStatistics() const override;

protected:
    // Each expects the caller's lock to hold the transfer's mutex; an operation that raises
    // an event releases it before tracking the event.
    virtual TransferStatus Initialize(Lock& lock);
    virtual TransferStatus Start(Lock& lock, const std::string& destPath);
    virtual TransferStatus Cancel(Lock& lock, bool deleteFiles);
    virtual TransferStatus Pause(Lock& lock);
    virtual TransferStatus Resume(Lock& lock);
    virtual TransferStatus Retry(Lock& lock);
    virtual TransferStatus Suspend(Lock& lock);
    virtual TransferStatus Restore(Lock& lock);
    virtual TransferStatus GetStatus(Lock& lock) const;

    // Reports of the works, routed by the work interface with the lock held.
    virtual void OnWorkComplete(Lock& lock, std::shared_ptr<const Work> work,
                                const WorkStatus& status);
    virtual void OnPackageAcquire(Lock& lock, std::shared_ptr<const Work> work,
                                  const WorkStatus& status);
    virtual void OnNodeListAcquire(Lock& lock, std::shared_ptr<const Work> work,
                                   const WorkStatus& status);
    virtual void OnGeolocation(Lock& lock, std::shared_ptr<const Work> work,
                               const WorkStatus& status);
    virtual void OnInitialize(Lock& lock, std::shared_ptr<const Work> work,
                              const WorkStatus& status);
    virtual void OnRetryableError(Lock& lock, std::shared_ptr<const Workflow> workflow,
                                  std::shared_ptr<const Work> work, const WorkStatus& status);
    virtual void OnFileClose(Lock& lock, const std::string& path);

    // New data and work interface; the previous interface is disconnected.
    void Reset(const TransferParams& params, const TransferBehavior& behavior);
    // A workflow from the factory, unless one exists.
    void CreateWorkflow();
    // Drops the workflow, and the destination with it; the workflow's last reference goes on
    // the control pool.
    void ReleaseWorkflow();
    // The snapshot, then the lock released, then the event tracked.
    TransferStatus ResolveEventAndLock(Lock& lock, const TransferEvent& event) const;
    // Ends the transfer with a fatal error: kills the workflow outside the lock.
    void KillTransferAndLock(Lock& lock, const std::string& message, TransferError error);
    // A fatal error from the works: the workflow is interrupted and released.
    void EndTransfer(TransferError error);
    bool IsDestPathUnambiguouslySpecified(const std::string& dest) const;
    bool IsProgressComplete(Lock& lock) const;
    // Posts the deletion of the closed files, in sorted order, to the control pool; for a
    // transfer suspended before, of every file of its package (once it is known). Files that
    // were in the destination before the transfer started are left.
    void DeleteClosedFiles();
    // The package's files found in the destination; empty without a package.
    static std::shared_ptr<const std::set<std::string>> FindExistingFiles(
        const file::Filesystem& filesystem, const std::string& destPath,
        const std::shared_ptr<const PackageManifest>& package);

    TransferState State() const;
    TransferError Error() const;
    bool Retryable() const;
    bool IsEnded() const;
    bool IsFatal() const;
    // Not ended, and no error or a retryable one.
    bool IsActive() const;
    void SetState(TransferState state);
    void SetError(TransferError error, bool retryable, std::string cause = {});

    const std::shared_ptr<StandardTransferData>& Data() const { return data; }

    mutable boost::recursive_mutex mutex;
    TransferWorkflowFactory& workflowFactory;
    std::shared_ptr<StandardTransferData> data;
    std::shared_ptr<StandardTransferWorkInterface> workInterface;
    std::shared_ptr<Workflow> workflow;  // empty once released
    // The hold on the destination folder from the start until the run ends (released with
    // the workflow, or once a killed workflow is gone): one transfer writes into a folder at a
    // time.
    std::shared_ptr<void> destinationLock;

private:
    friend class StandardTransferWorkInterface;

    // Hands `released` to the control pool, which drops it there.
    void PostRelease(std::shared_ptr<Workflow> released);
};

}  // namespace qrn
