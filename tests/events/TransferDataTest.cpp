/*
 * Checks what StandardTransferData sets up when it is constructed from parameters and a behaviour:
 * its own copy of the parameters, a status that reads that copy, and a session of its own. The
 * fixture supplies real components, and the behaviour ties them together by reference.
 */
#include "qrn/events/StandardTransferData.h"
#include "qrn/http/DirectProxy.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/testing/TempDir.h"
#include "qrn/work/AsioWorkManager.h"

#include <gtest/gtest.h>

#include "EventsSupport.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;

// Members are built in the order of declaration, so proxies must precede requests, and dir must
// precede filesystem and logs. The constructor body runs after that, when params and config exist.
class TransferDataTest : public ::testing::Test {
protected:
    TransferDataTest() {
        params.transferId = "t-9";
        params.SetPartnerId("partner").SetPackageId("pkg");
        config.rateWindow = 1;
    }

    http::DirectProxyFactory proxies;
    http::CurlRequestFactory requests{proxies};
    http::RoundRobinSessionFactory sessions;
    testing::TempDir dir;
    testing::TestFilesystem filesystem{dir.Path()};
    NullAnalyticsManager analytics;
    JsonWorkLogManager logs{static_cast<EventType>(-9), "logs", filesystem};
    AsioWorkManager control{0, false};
    AsioWorkManager work{0, false};
    testing::IdleComponents idle;
    TransferConfig config;
    TransferParams params;

    TransferBehavior Behavior() {
        return TransferBehavior(config, sessions, requests, filesystem, idle.packageFactory,
                                idle.nodeListFactory, idle.geolocationFactory, idle.transferFactory,
                                idle.optimizer, analytics, logs, control, work);
    }
};

TEST_F(TransferDataTest, StatusReportsTheDataOwnCopyOfTheParameters) {
    const TransferBehavior behavior = Behavior();
    StandardTransferData data(params, behavior);
    // Changed after the construction, so a status tied to the caller's record would report this
    // path instead of /dest.
    params.destPath = "/not/this/one";  // the caller's record is not the one reported
    data.params.destPath = "/dest";
    data.params.versionId = "2.0";
    const TransferStatus status = data.status->ToTransferStatus();
    EXPECT_EQ(status.transferId, "t-9");
    EXPECT_EQ(status.destPath, "/dest");
    EXPECT_EQ(status.versionId, "2.0");
    EXPECT_EQ(status.state, TransferState::Initializing);
    ASSERT_NE(data.session, nullptr);
    // Compares pointers: the next session from the same factory must be a different object.
    EXPECT_NE(data.session, sessions.Create());  // a session of its own
    EXPECT_EQ(data.package, nullptr);
    EXPECT_EQ(data.nodes, nullptr);
    EXPECT_FALSE(data.deleteOnClose);
    // With at least 16 buckets and a load factor of 1, 16 entries fit without a rehash.
    EXPECT_GE(data.closedFiles.bucket_count(), 16u);
    EXPECT_EQ(data.closedFiles.max_load_factor(), 1.0f);
    // The address is compared, because the data must use the very manager it was given and not
    // another one.
    EXPECT_EQ(&data.behavior.analyticsManager, &analytics);
    EXPECT_EQ(data.behavior.config.rateWindow, 1u);
}

}  // namespace
}  // namespace qrn
