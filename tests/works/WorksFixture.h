#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qrn/common/TransferConfig.h"
#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/events/StandardTransferData.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/Volume.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/optimizer/ProportionalGamblingTransferOptimizer.h"
#include "qrn/testing/NullTransferFactory.h"
#include "qrn/testing/TestFilesystem.h"
#include "qrn/testing/TestManifests.h"
#include "qrn/testing/TestNode.h"
#include "qrn/work/AsioWorkManager.h"
#include "qrn/work/WorkCompleteCallbackRoute.h"
#include "qrn/work/WorkStatus.h"
#include "qrn/work/Workflow.h"
#include "qrn/work/WorkflowRetryableErrorCallback.h"

namespace qrn::testing {

// Deterministic pseudo-random content.
std::string RandomBytes(std::size_t size, std::uint32_t seed);

// A package whose files and contents are given in code; the node serves them from Contents().
class TestPackage : public PackageManifest {
public:
    TestPackage(std::string partnerId, std::string id, std::string versionId)
        : partnerId_(std::move(partnerId)), id_(std::move(id)), versionId_(std::move(versionId)) {}
    // Adds a file; the run file goes to the sequential list.
    TestPackage& Add(const std::string& path, const std::string& content, std::uint64_t chunkSize,
                     bool runFile = false);

    void Read(const boost::property_tree::ptree&) override {}
    const std::string& Id() const override { return id_; }
    const std::string& Name() const override { return id_; }
    const std::string& PartnerId() const override { return partnerId_; }
    const std::string& VersionId() const override { return versionId_; }
    bool Active() const override { return true; }
    const FileList& Files() const override { return files_; }
    const FileList& SequentialFiles() const override { return sequential_; }
    const FileList& ParallelFiles() const override { return parallel_; }
    const std::string& RunPath() const override { return runPath_; }
    std::shared_ptr<const FileManifest> RunFile() const override { return runFile_; }
    bool AllowsCountry(const std::string&) const override { return true; }

    const std::map<std::string, std::string>& Contents() const { return contents_; }
    // The package manifest document; a policy ("Whitelist", "Blacklist") with its countries
    // adds a version element; `signatures` maps paths to their edSignature text.
    std::string ToXml(const std::string& policy = "",
                      const std::vector<std::string>& countries = {}, bool active = true,
                      const std::map<std::string, std::string>& signatures = {}) const;
    // Serves the document where the package manifest factory looks for it.
    void ServeManifestOn(TestNode& node, const std::string& xml) const;
    // Serves every file at the URL path the chunk requests use, on `node`.
    void ServeOn(TestNode& node) const;

private:
    std::string partnerId_, id_, versionId_, runPath_;
    FileList files_, sequential_, parallel_;
    std::shared_ptr<const FileManifest> runFile_;
    std::map<std::string, std::string> contents_;
};

// The node list document naming `nodes`.
std::string NodeListXml(const std::vector<const TestNode*>& nodes);

// Counters that also remember the highest progress ever reached.
class CountingProgress : public TransferProgressUpdater {
public:
    void AddProgress(const std::uint64_t& bytes) override;
    void RemoveProgress(const std::uint64_t& bytes) override;
    void AddVerified(const std::uint64_t& bytes) override;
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

// The components a transfer's works reach, all real except the parts they never use.
class WorksEnvironment {
public:
    explicit WorksEnvironment(std::size_t transferThreads = 4);
    ~WorksEnvironment();

    TransferConfig config;
    // Serves manifests, node lists and the geolocation ("/geo").
    TestNode manifestNode;
    TestFilesystem filesystem;
    NullTransferFactory transferFactory;
    http::RoundRobinSessionFactory sessionFactory;
    http::DirectProxyFactory proxyFactory;
    http::CurlRequestFactory requestFactory{proxyFactory};
    XmlHttpPackageManifestFactory packageFactory;
    XmlHttpNodeListManifestFactory nodeListFactory;
    JsonHttpGeolocationManifestFactory geolocationFactory;
    std::unique_ptr<ProportionalGamblingTransferOptimizer> optimizer;
    std::unique_ptr<WorkLogManager> logManager;
    NullAnalyticsManager analyticsManager;
    AsioWorkManager controlManager{1, true};
    std::unique_ptr<AsioWorkManager> transferManager;

    // A behaviour over the members, with the current configuration.
    TransferBehavior Behavior();
    // A new optimizer with the current configuration and no history.
    void ResetOptimizer(std::uint32_t seed = 12345u);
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
    TestTransfer(const TransferParams& params, const TransferBehavior& behavior);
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
