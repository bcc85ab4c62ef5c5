/*
 * Builds the environment that transfer tests run in, along with helpers that make content, put it
 * on nodes and store fetched manifests in a transfer. The environment's own manifest node supplies
 * the address for all three manifest factories, and Behavior() bundles the members for a transfer.
 * The pool that runs transfer works is created last and destroyed first.
 */
#include "WorksFixture.h"

#include <random>

#include "qrn/works/InitializeWorks.h"

#include "detail/OptimizedRequestParams.h"

namespace qrn::testing {

std::string RandomBytes(std::size_t size, std::uint32_t seed) {
    // The standard fixes mt19937's output, so one size and seed give the same bytes on each
    // platform.
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(generator() & 0xFF);
    return bytes;
}

void ServeFiles(const TestPackage& package, TestNode& node) {
    for (const auto& [path, content] : package.Contents()) {
        // The node matches the path as sent, so it is registered percent-encoded.
        node.AddFile(OptimizedRequestParams::EncodePath("/packages/" + package.PartnerId() + "/" +
                                                        package.Id() + "/" + package.VersionId() +
                                                        "/" + path),
                     content);
    }
}

// Dispatches on the callback's name. Other names, and a status whose data is of another type,
// leave the transfer as it was.
void KeepDelivered(TestTransfer& transfer, const std::string& callback, const WorkStatus& status) {
    if (callback == "packageAcquire") {
        if (auto d = std::dynamic_pointer_cast<PackageStatusData>(status.data)) {
            transfer.ParamsMutableUnsafe().versionId = d->Manifest()->VersionId();
            transfer.SetPackage(d->Manifest());
        }
    } else if (callback == "nodeListAcquire") {
        if (auto d = std::dynamic_pointer_cast<NodeListStatusData>(status.data)) {
            // The status hands out a const manifest while the setter wants a mutable one; the cast
            // shares the same object, it makes no copy.
            transfer.SetNodes(std::const_pointer_cast<NodeListManifest>(d->Manifest()));
        }
    } else if (callback == "geolocation") {
        if (auto d = std::dynamic_pointer_cast<GeolocationStatusData>(status.data)) {
            transfer.SetGeolocation(std::const_pointer_cast<GeolocationManifest>(d->Manifest()));
        }
    }
}

// The initializers read manifestNode's port and URL and pass requestFactory on, so the class must
// keep declaring both before the three manifest factories.
WorksEnvironment::WorksEnvironment(std::size_t transferThreads)
    : config(4),
      packageFactory("127.0.0.1:" + std::to_string(manifestNode.Port()), requestFactory, 5, 30),
      nodeListFactory("127.0.0.1:" + std::to_string(manifestNode.Port()), requestFactory, 5, 30),
      geolocationFactory(manifestNode.Url("/geo"), requestFactory, 5, 30) {
    config.transferThreads = transferThreads;
    config.maxParallelWorks = 4;
    config.workflowConcurrency = 8;
    // Built after the settings above, so that its constructor sees the finished configuration.
    optimizer = std::make_unique<ProportionalGamblingTransferOptimizer>(config, 12345u);
    logManager = std::make_unique<JsonWorkLogManager>(EventType::None, "logs", filesystem);
    transferManager = std::make_unique<AsioWorkManager>(transferThreads, false);
}

WorksEnvironment::~WorksEnvironment() {
    // The pool goes first: nothing may run while the components below it go away.
    transferManager.reset();
}

void WorksEnvironment::ResetOptimizer(std::uint32_t seed) {
    // Destroys the previous optimizer. A behaviour made earlier was built on that object, so call
    // Behavior() again after a reset.
    optimizer = std::make_unique<ProportionalGamblingTransferOptimizer>(config, seed);
}

TransferBehavior WorksEnvironment::Behavior() {
    return TransferBehavior(config, sessionFactory, requestFactory, filesystem, packageFactory,
                            nodeListFactory, geolocationFactory, transferFactory, *optimizer,
                            analyticsManager, *logManager, controlManager, *transferManager);
}

}  // namespace qrn::testing
