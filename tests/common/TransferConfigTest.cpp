/*
 * Checks how a transfer configuration is derived: thread counts from the number of cores, the
 * usable cores from the CPU affinity, and the fixed defaults. It also covers the two functions
 * that validate a URL scheme and apply it to a URL. The tests share no state; the one that changes
 * the affinity does so in a thread of its own.
 */
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include "qrn/common/TransferConfig.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

TEST(TransferConfigTest, ThreadCountsFollowTheCores) {
    struct Case {
        unsigned cores;
        std::uint64_t threads, concurrency, parallel;
    };
    // The rows fit two threads per core, held between 12 and 32: 6 cores give 12, 8 give 16, and
    // 20 would give 40 but stop at 32. Parallel works are twice the threads. Zero cores, as when
    // the count is unknown, takes the lower bound.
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

TEST(TransferConfigTest, DefaultsFollowTheCpusTheProcessMayUse) {
    EXPECT_GE(TransferConfig::UsableCores(), 1u);
    EXPECT_LE(TransferConfig::UsableCores(), std::thread::hardware_concurrency());
    // A thread confined to one CPU, as under taskset: its configuration is that of one core,
    // whatever the machine has.
    unsigned confined = 0;
    std::uint64_t threads = 0;
    // On Linux the affinity belongs to the calling thread, so the narrowed mask ends with this
    // thread and the other tests keep theirs. The join also makes both results visible to the
    // checks below.
    std::thread([&] {
        cpu_set_t mine;
        CPU_ZERO(&mine);
        // CPU 0 may lie outside the permitted set, so the first permitted one is looked up. A
        // failed ASSERT leaves only the lambda; confined then stays 0 and the check after the join
        // fails too.
        ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
        int first = 0;
        while (!CPU_ISSET(first, &mine)) ++first;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
        confined = TransferConfig::UsableCores();
        threads = TransferConfig().transferThreads;
    }).join();
    EXPECT_EQ(confined, 1u);
    EXPECT_EQ(threads, TransferConfig::DefaultTransferThreads(1));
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
    // 13 is the length of "/geo-location".
    EXPECT_EQ(config.geolocationUrl.substr(config.geolocationUrl.size() - 13), "/geo-location");
    // The geolocation is answered by the analytics events service.
    EXPECT_EQ(config.geolocationUrl, "http://" + config.analyticsEventsHost + "/geo-location");
    EXPECT_EQ(config.urlScheme, "http");
    EXPECT_EQ(config.caFile, "");
}

TEST(TransferConfigTest, OnlyHttpAndHttpsAreSchemes) {
    EXPECT_NO_THROW(CheckUrlScheme("http"));
    EXPECT_NO_THROW(CheckUrlScheme("https"));
    // The match is exact: upper case, a trailing space or a full prefix with slashes is refused.
    for (const char* scheme : {"", "ftp", "HTTPS", "https ", "file", "http://"}) {
        SCOPED_TRACE(scheme);
        try {
            CheckUrlScheme(scheme);
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), "the URL scheme \"" + std::string(scheme) +
                                    "\" is not supported: use \"http\" or \"https\"");
        }
    }
}

TEST(TransferConfigTest, HttpsUpgradesPlainUrlsAndNeverDowngrades) {
    struct Case {
        const char* url;
        const char* scheme;
        const char* expected;
    };
    for (const Case& c : std::vector<Case>{
             {"http://geo.example/geo-location", "https", "https://geo.example/geo-location"},
             {"HTTP://geo.example:81/g", "https", "https://geo.example:81/g"},
             {"https://geo.example/g", "https", "https://geo.example/g"},
             {"https://geo.example/g", "http", "https://geo.example/g"},
             {"http://geo.example/g", "http", "http://geo.example/g"},
             {"http:/", "https", "http:/"},
             {"", "https", ""},
         }) {
        SCOPED_TRACE(std::string(c.url) + " " + c.scheme);
        EXPECT_EQ(WithUrlScheme(c.url, c.scheme), c.expected);
    }
}

}  // namespace
}  // namespace qrn
