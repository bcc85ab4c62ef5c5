#include "WorksFixture.h"

#include <chrono>
#include <cstdio>
#include <new>
#include <random>
#include <thread>

#include "qrn/file/Exception.h"
#include "qrn/manifest/NodeManifest.h"
#include "qrn/manifest/NodeStatistics.h"
#include "qrn/work/StandardWorkflow.h"
#include "qrn/works/InitializeWorks.h"

#include <gtest/gtest.h>

#include "detail/OptimizedRequestParams.h"

namespace qrn::testing {

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

TestPackage& TestPackage::Add(const std::string& path, const std::string& content,
                              std::uint64_t chunkSize, bool runFile) {
    auto file = std::make_shared<TestFileManifest>(path, chunkSize, content);
    files_.push_back(file);
    if (runFile) {
        runPath_ = path;
        runFile_ = file;
        sequential_.push_back(file);
    } else {
        parallel_.push_back(file);
    }
    contents_[path] = content;
    return *this;
}

std::string TestPackage::ToXml(const std::string& policy, const std::vector<std::string>& countries,
                               bool active,
                               const std::map<std::string, std::string>& signatures) const {
    char hex[9];
    std::string xml = "<?xml version=\"1.0\"?>\n<package><id>" + id_ + "</id><name>" + id_ +
                      "</name><partnerId>" + partnerId_ + "</partnerId><versionId>" + versionId_ +
                      "</versionId>";
    if (!active) xml += "<isActive>false</isActive>";
    if (!runPath_.empty()) xml += "<run>" + runPath_ + "</run>";
    if (!policy.empty()) {
        xml += "<version><id>" + versionId_ + "</id>";
        if (!runPath_.empty()) xml += "<run>" + runPath_ + "</run>";
        xml += "<policy>" + policy + "</policy><countryCodes>";
        for (const auto& country : countries) xml += "<countryCode>" + country + "</countryCode>";
        xml += "</countryCodes></version>";
    }
    xml += "<files>";
    for (const auto& file : files_) {
        xml += "<file><path>" + file->Path() + "</path><chunksize>" +
               std::to_string(file->ChunkSize()) + "</chunksize><size>" +
               std::to_string(file->FileSize()) + "</size><checksums>";
        for (std::uint32_t sum : file->Checksums()) {
            std::snprintf(hex, sizeof hex, "%08x", sum);
            xml += hex;
        }
        xml += "</checksums>";
        const auto signature = signatures.find(file->Path());
        if (signature != signatures.end())
            xml += "<edSignature>" + signature->second + "</edSignature>";
        xml += "</file>";
    }
    return xml + "</files></package>";
}

void TestPackage::ServeManifestOn(TestNode& node, const std::string& xml) const {
    node.AddFile("/manifests/" + id_ + "/current.xml", xml);
    node.AddFile("/manifests/" + id_ + "/" + versionId_ + ".xml", xml);
}

std::string NodeListXml(const std::vector<const TestNode*>& nodes) {
    std::string xml = "<?xml version=\"1.0\"?><ArrayOfNodeInfo>";
    int n = 0;
    for (const TestNode* node : nodes) {
        xml += "<NodeInfo><NodeId>node" + std::to_string(++n) +
               "</NodeId><Host>127.0.0.1:" + std::to_string(node->Port()) + "</Host></NodeInfo>";
    }
    return xml + "</ArrayOfNodeInfo>";
}

void TestPackage::ServeOn(TestNode& node) const {
    for (const auto& [path, content] : contents_) {
        // The node matches the path as sent, so it is registered percent-encoded.
        node.AddFile(OptimizedRequestParams::EncodePath("/packages/" + partnerId_ + "/" + id_ +
                                                        "/" + versionId_ + "/" + path),
                     content);
    }
}

void CountingProgress::AddProgress(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_ += bytes;
    if (progress_ > peak_) peak_ = progress_;
}

void CountingProgress::RemoveProgress(const std::uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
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

WorksEnvironment::WorksEnvironment(std::size_t transferThreads)
    : config(4),
      packageFactory("127.0.0.1:" + std::to_string(manifestNode.Port()), requestFactory, 5, 30),
      nodeListFactory("127.0.0.1:" + std::to_string(manifestNode.Port()), requestFactory, 5, 30),
      geolocationFactory(manifestNode.Url("/geo"), requestFactory, 5, 30) {
    config.transferThreads = transferThreads;
    config.maxParallelWorks = 4;
    config.workflowConcurrency = 8;
    optimizer = std::make_unique<ProportionalGamblingTransferOptimizer>(config, 12345u);
    logManager = std::make_unique<JsonWorkLogManager>(EventType::None, "logs", filesystem);
    transferManager = std::make_unique<AsioWorkManager>(transferThreads, false);
}

WorksEnvironment::~WorksEnvironment() {
    // The pool goes first: nothing may run while the components below it go away.
    transferManager.reset();
}

void WorksEnvironment::ResetOptimizer(std::uint32_t seed) {
    optimizer = std::make_unique<ProportionalGamblingTransferOptimizer>(config, seed);
}

TransferBehavior WorksEnvironment::Behavior() {
    return TransferBehavior(config, sessionFactory, requestFactory, filesystem, packageFactory,
                            nodeListFactory, geolocationFactory, transferFactory, *optimizer,
                            analyticsManager, *logManager, controlManager, *transferManager);
}

TestTransfer::TestTransfer(const TransferParams& params, const TransferBehavior& behavior)
    : data_(std::make_shared<StandardTransferData>(params, behavior)),
      progress_(std::make_shared<CountingProgress>()),
      workCompleteRoute_([this](auto, const WorkStatus& s) {
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          rootDone_ = true;
          rootStatus_ = s;
          Record("workComplete", s);
      }),
      // Like the transfer, keep what the fetches deliver.
      packageRoute_([this](auto, const WorkStatus& s) {
          if (auto d = std::dynamic_pointer_cast<PackageStatusData>(s.data)) {
              std::lock_guard<std::recursive_mutex> lock(mutex_);
              // Like the transfer: the version delivered becomes the transfer's version.
              data_->params.versionId = d->Manifest()->VersionId();
              data_->package = d->Manifest();
          }
          Record("packageAcquire", s);
      }),
      nodeListRoute_([this](auto, const WorkStatus& s) {
          if (auto d = std::dynamic_pointer_cast<NodeListStatusData>(s.data)) {
              SetNodes(std::const_pointer_cast<NodeListManifest>(d->Manifest()));
          }
          Record("nodeListAcquire", s);
      }),
      geolocationRoute_([this](auto, const WorkStatus& s) {
          if (auto d = std::dynamic_pointer_cast<GeolocationStatusData>(s.data)) {
              SetGeolocation(std::const_pointer_cast<GeolocationManifest>(d->Manifest()));
          }
          Record("geolocation", s);
      }),
      initializeRoute_([this](auto, const WorkStatus& s) { Record("initialize", s); }),
      rootRoute_([this](auto, const WorkStatus& s) {
          std::lock_guard<std::recursive_mutex> lock(mutex_);
          rootDone_ = true;
          rootStatus_ = s;
          changed_.notify_all();
      }) {}

TestTransfer::~TestTransfer() = default;

TransferParams TestTransfer::ParamsSafe() const {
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
    reports_[callback].push_back(status);
    changed_.notify_all();
}

void TestTransfer::OnWorkflowRetryableError(std::shared_ptr<const Workflow>,
                                            std::shared_ptr<const Work>, const WorkStatus& status) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    retryableError_ = true;
    reports_["retryableError"].push_back(status);
    changed_.notify_all();
}

RunOutcome TestTransfer::Run(std::shared_ptr<Work> root, std::size_t maxRunning) {
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        rootDone_ = false;
        retryableError_ = false;
        rootStatus_.reset();
    }
    root->AddCompleteCallback(rootRoute_);
    std::shared_ptr<Workflow> workflow =
        StandardWorkflow::Create(root, data_->behavior.transferWorkManager, maxRunning);
    root.reset();
    return RunWorkflow(std::move(workflow));
}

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
        std::unique_lock<std::recursive_mutex> lock(mutex_);
        // A guard against a hang, not a timing assertion.
        const bool ended = changed_.wait_for(lock, std::chrono::minutes(3),
                                             [this] { return rootDone_ || retryableError_; });
        EXPECT_TRUE(ended) << "the work tree neither completed nor reported a retryable error";
        outcome.completed = rootDone_;
        if (rootDone_) {
            outcome.status = rootStatus_;
        } else if (!reports_["retryableError"].empty()) {
            outcome.status = reports_["retryableError"].back();
        }
    }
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
    return it == reports_.end() ? std::vector<WorkStatus>() : it->second;
}

}  // namespace qrn::testing
