#include <sstream>
#include <string>

#include "qrn/service/TransferService.h"
#include "qrn/testing/ServiceFixture.h"

#include <gtest/gtest.h>

#include "Follower.h"
#include "ProgressLine.h"
#include "SignalPipe.h"

namespace qrn::testing {
namespace {

using FollowerTest = ServiceFixture;

// Requests below `prefix` the node received.
int RequestsBelow(const TestNode& node, const std::string& prefix) {
    int count = 0;
    for (const auto& request : node.Requests()) count += request.path.rfind(prefix, 0) == 0;
    return count;
}

TEST_F(FollowerTest, AStalledManifestHostIsTriedOnlyAsOftenAsTheSettingsSay) {
    const PublishedPackage package = StandardPackage();
    Publish(package);
    // Accepts, then never answers within the time-out.
    FaultPlan stalled;
    stalled.headerDelay = std::chrono::seconds(30);
    manifestNode->SetFaultPlan(stalled);
    TransferConfig config = Config();
    config.manifestConnectTimeout = 1;
    config.manifestTimeout = 1;
    config.manifestRetries = 1;

    cli::SignalPipe signals;
    TransferService service(config);
    std::ostringstream out;
    cli::ProgressRenderer renderer(out, cli::ProgressRenderer::Mode::Plain);
    cli::Follower follower(service, renderer, signals);
    const TransferStatus init = service.InitializeTransfer(package.partnerId, package.packageId);
    const cli::FollowOutcome outcome = follower.Follow(init.transferId, dest.Path());

    EXPECT_EQ(outcome.status.error, TransferError::ConnectionFailed);
    EXPECT_FALSE(outcome.started);
    // One attempt and the one retry the settings allow, not that again for every round of
    // the follower's own retries.
    EXPECT_EQ(RequestsBelow(*manifestNode, "/manifests/"), 2);
    EXPECT_LE(RequestsBelow(*manifestNode, "/nodes/"), 2);
    manifestNode->SetFaultPlan(FaultPlan());
}

}  // namespace
}  // namespace qrn::testing
