#include "qrn/common/TransferConfig.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

TEST(TransferConfigTest, ThreadCountsFollowTheCores) {
    struct Case {
        unsigned cores;
        std::uint64_t threads, concurrency, parallel;
    };
    for (const Case& c : std::vector<Case>{{0, 12, 12, 24},
                                           {1, 12, 12, 24},
                                           {6, 12, 12, 24},
                                           {8, 16, 16, 32},
                                           {20, 32, 32, 64}}) {
        SCOPED_TRACE(c.cores);
        const TransferConfig config(c.cores);
        EXPECT_EQ(config.transferThreads, c.threads);
        EXPECT_EQ(config.workflowConcurrency, c.concurrency);
        EXPECT_EQ(config.maxParallelWorks, c.parallel);
    }
}

TEST(TransferConfigTest, Defaults) {
    const TransferConfig config(4);
    EXPECT_EQ(config.transfersPath, "Veltrane Technologies/Ferrovane/transfers");
    EXPECT_EQ(config.logsPath, "Veltrane Technologies/Ferrovane/logs");
    EXPECT_EQ(config.logEventTypes, -9);
    EXPECT_EQ(config.minTransferRate, 7168);
    EXPECT_EQ(config.writeCacheDivisor, 349525u);
    EXPECT_EQ(config.proxyTimeouts[1], 5000);
    EXPECT_DOUBLE_EQ(config.statisticsSmoothing, 0.3);
    EXPECT_TRUE(config.allowExecute);
    EXPECT_EQ(config.geolocationUrl.rfind("http://", 0), 0u);
    EXPECT_EQ(config.geolocationUrl.substr(config.geolocationUrl.size() - 13), "/geo-location");
    // The geolocation is answered by the analytics events service.
    EXPECT_EQ(config.geolocationUrl, "http://" + config.analyticsEventsHost + "/geo-location");
}

}  // namespace
}  // namespace qrn
