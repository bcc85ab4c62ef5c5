/*
 * Stands in for a real transfer while a test runs a tree of work, and counts the progress the work
 * reports. Run attaches a completion callback to the root, builds a workflow and passes it to
 * RunWorkflow, which starts it and blocks until the root is done, a retryable error arrives or the
 * guard time runs out. Callbacks enter through the route members, which store statuses by name
 * under one recursive mutex and wake the waiting thread through changed_. The progress counters
 * have a mutex of their own, so reading them does not contend with the transfer's state.
 */
#include "qrn/testing/TestTransfer.h"

#include <chrono>
#include <thread>

#include "qrn/work/StandardWorkflow.h"

#include <gtest/gtest.h>

namespace qrn::testing {

void CountingProgress::AddProgress(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ += bytes;
    // The peak only rises: adding 10, removing 4 and adding 2 leaves progress at 8 and the peak at
    // 10.
    if (progress_ > peak_) peak_ = progress_;
}

void CountingProgress::RemoveProgress(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The counters are unsigned, so taking 5 from 3 would wrap to a huge number. The count stops
    // at 0 instead, and underflow_ stays set for the test to read at the end.
    if (bytes > progress_) {
        underflow_ = true;
        progress_ = 0;
    } else {
        progress_ -= bytes;
    }
}

void CountingProgress::AddVerified(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    verified_ += bytes;
}

void CountingProgress::RemoveVerified(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    verified_ -= bytes;
}

void CountingProgress::AddTransferred(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    transferred_ += bytes;
}

std::uint64_t CountingProgress::Progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
}
std::uint64_t CountingProgress::PeakProgress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}
std::uint64_t CountingProgress::Verified() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return verified_;
}
std::uint64_t CountingProgress::Transferred() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transferred_;
}
bool CountingProgress::Underflowed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return underflow_;
}

// The routes capture this, so the object must outlive the calls made through them.
TestTransfer::TestTransfer(const TransferParams& params, const TransferBehavior& behavior,
                           Keeper keep)
    : keep_(std::move(keep)),
      data_(std::make_shared<StandardTransferData>(params, behavior)),
      progress_(std::make_shared<CountingProgress>()),
      workCompleteRoute_([this](auto, const WorkStatus& s) {
          // Record locks mutex_ again on the same thread, which works because the mutex is
          // recursive. The waiter cannot look at rootDone_ before this outer lock is released, so
          // it finds the flag, the status and the report together.
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          rootDone_ = true;
          rootStatus_ = s;
          Record("workComplete", s);
      }),
      packageRoute_([this](auto, const WorkStatus& s) { Record("packageAcquire", s); }),
      nodeListRoute_([this](auto, const WorkStatus& s) { Record("nodeListAcquire", s); }),
      geolocationRoute_([this](auto, const WorkStatus& s) { Record("geolocation", s); }),
      initializeRoute_([this](auto, const WorkStatus& s) { Record("initialize", s); }),
      rootRoute_([this](auto, const WorkStatus& s) {
          // Unlike the other routes this one leaves no entry in reports_; it only settles the
          // outcome of the run, so it has to wake the waiter itself.
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          rootDone_ = true;
          rootStatus_ = s;
          changed_.notify_all();
      }) {}

TestTransfer::~TestTransfer() = default;

TransferParams TestTransfer::ParamsSafe() const {
    // The copy is made while the lock is held, so the caller can read it afterwards without
    // locking. The two accessors below return references into the shared data and leave locking to
    // the caller.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return data_->params;
}
const TransferParams& TestTransfer::ParamsUnsafe() const { return data_->params; }
TransferParams& TestTransfer::ParamsMutableUnsafe() const { return data_->params; }
const TransferBehavior& TestTransfer::Behavior() const { return data_->behavior; }
std::shared_ptr<const PackageManifest> TestTransfer::Package() const { return data_->package; }
std::shared_ptr<NodeListManifest> TestTransfer::Nodes() const { return data_->nodes; }
std::shared_ptr<GeolocationManifest> TestTransfer::Geolocation() const {
    return data_->geolocation;
}
std::shared_ptr<TransferProgressUpdater> TestTransfer::Progress() const { return progress_; }
std::shared_ptr<http::Session> TestTransfer::Session() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return data_->session;
}

void TestTransfer::OnFileClose(const std::string& relativePath) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    closedFiles_.push_back(relativePath);
}

void TestTransfer::SetPackage(std::shared_ptr<const PackageManifest> package) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    data_->package = std::move(package);
}
void TestTransfer::SetNodes(std::shared_ptr<NodeListManifest> nodes) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    data_->nodes = std::move(nodes);
}
void TestTransfer::SetGeolocation(std::shared_ptr<GeolocationManifest> geolocation) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    data_->geolocation = std::move(geolocation);
}

void TestTransfer::Record(const std::string& callback, const WorkStatus& status) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The keeper runs before the status is stored and with the lock held. It may call the locking
    // accessors and setters on this thread, but Reports does not yet show it the current status.
    if (keep_) keep_(*this, callback, status);
    reports_[callback].push_back(status);
    changed_.notify_all();
}

void TestTransfer::OnWorkflowRetryableError(std::shared_ptr<const Workflow>,
                                            std::shared_ptr<const Work>, const WorkStatus& status) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // rootDone_ stays false here, which is how RunWorkflow tells this ending from a completed
    // root.
    retryableError_ = true;
    reports_["retryableError"].push_back(status);
    changed_.notify_all();
}

RunOutcome TestTransfer::Run(std::shared_ptr<Work> root, std::size_t maxRunning) {
    {
        // Only the state of the outcome is reset; reports_ and closedFiles_ keep growing over
        // several runs of one object.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        rootDone_ = false;
        retryableError_ = false;
        rootStatus_.reset();
    }
    // Attached before the workflow starts, so even a root that finishes at once is noticed.
    root->AddCompleteCallback(rootRoute_);
    std::shared_ptr<Workflow> workflow =
        StandardWorkflow::Create(root, data_->behavior.transferWorkManager, maxRunning);
    root.reset();
    return RunWorkflow(std::move(workflow));
}

// Attaches no completion callback to the root. A caller that comes here directly must have tied
// the root to rootRoute_ or workCompleteRoute_, or only a retryable error or the guard time ends
// the wait. It must also hand over its only reference to the workflow, as the loop near the end
// waits for the count to fall to one.
RunOutcome TestTransfer::RunWorkflow(std::shared_ptr<Workflow> workflow) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        rootDone_ = false;
        retryableError_ = false;
        rootStatus_.reset();
    }
    workflow->AddRetryableErrorCallback(*this);
    workflow->Start();
    RunOutcome outcome;
    {
        // The predicate is checked under the lock before sleeping, so an ending between Start and
        // this point is not missed. Waiting releases one level of the recursive mutex; a caller
        // already holding it would keep the callbacks out.
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        // A guard against a hang, not a timing assertion.
        const bool ended = changed_.wait_for(lock, std::chrono::minutes(3),
                                             [this] { return rootDone_ || retryableError_; });
        EXPECT_TRUE(ended) << "the work tree neither completed nor reported a retryable error";
        outcome.completed = rootDone_;
        // Completion wins if both endings were seen. Otherwise the newest retryable error is
        // taken, since the list may still hold those of earlier runs.
        if (rootDone_) {
            outcome.status = rootStatus_;
        } else if (!reports_["retryableError"].empty()) {
            outcome.status = reports_["retryableError"].back();
        }
    }
    // Kill is called after the lock's scope has closed, so callbacks from other threads can still
    // take mutex_ while the tree winds down.
    if (!outcome.completed) {
        workflow->Kill(WorkStatus(WorkResult::Interrupted));
    }
    // Wait until no leaf of the run is left on a pool thread before the tree goes.
    while (workflow.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    workflow.reset();
    return outcome;
}

std::vector<std::string> TestTransfer::ClosedFiles() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return closedFiles_;
}

std::vector<WorkStatus> TestTransfer::Reports(const std::string& callback) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = reports_.find(callback);
    // A name without reports gives an empty list, and find adds no entry for it as operator[]
    // would.
    return it == reports_.end() ? std::vector<WorkStatus>() : it->second;
}

}  // namespace qrn::testing
