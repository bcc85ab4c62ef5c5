/*
 * Fills a transfer configuration with defaults, scaling its thread and concurrency limits to the
 * CPUs the process may use. The default constructor passes that count to the one taking cores, so
 * a caller can fix the count instead. The free functions below validate a URL scheme and a minimum
 * TLS version by throwing, and move plain URLs to https.
 */
#include "qrn/common/TransferConfig.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <boost/algorithm/string/predicate.hpp>

#include "posix/UsableCores.h"

namespace qrn {
namespace {

// Host names of the services; settings that deployments replace.
const char kDefaultManifestHost[] = "manifests.qrn.invalid";
// The analytics events service also answers the geolocation.
const char kDefaultEventsHost[] = "analytics.qrn.invalid";

}  // namespace

unsigned TransferConfig::UsableCores() {
    // Threads beyond the CPUs the process may use only take turns on them.
    return posix::UsableCores();
}

TransferConfig::TransferConfig() : TransferConfig(UsableCores()) {}

// Two threads per core, kept within 12 to 32: 4 cores give 8, raised to 12; 10 give 20; 24 give
// 48, cut to 32. A count of 0, meaning unknown, is taken as 1.
std::uint64_t TransferConfig::DefaultTransferThreads(unsigned cores) {
    const std::uint64_t threads = 2ull * std::max(cores, 1u);
    return std::clamp<std::uint64_t>(threads, 12, 32);
}

// workflowConcurrency and maxParallelWorks read transferThreads, so it must be declared before
// them in the class: members are initialised in declaration order, whatever the order here. With
// 10 cores they become 20 and 40. geolocationUrl is built from the default host, so changing
// analyticsEventsHost later leaves it as it is.
TransferConfig::TransferConfig(unsigned cores)
    : manifestHost(kDefaultManifestHost),
      transfersPath("Veltrane Technologies/Ferrovane/transfers"),
      logsPath("Veltrane Technologies/Ferrovane/logs"),
      logEventTypes(-9),
      manifestRetries(4),
      manifestConnectTimeout(10),
      manifestTimeout(30),
      chunkRetries(4),
      chunkRequestRetries(4),
      connectTimeoutMin(3),
      connectTimeoutMax(15),
      explorationConnectTimeout(2),
      requestTimeoutMin(10),
      explorationRequestTimeoutMin(3),
      minTransferRate(7168),
      explorationMinTransferRate(32768),
      lowSpeedTimeMin(5),
      lowSpeedTimeMax(60),
      explorationLowSpeedTime(3),
      rateWindow(10),
      remainingRefreshInterval(500),
      writeCacheDivisor(349525),
      controlThreads(1),
      transferThreads(DefaultTransferThreads(cores)),
      workflowConcurrency(transferThreads),
      maxParallelWorks(2 * transferThreads),
      allowExecute(true),
      proxyTimeouts{5000, 5000, 5000, 5000},
      analyticsConnectTimeout(10),
      analyticsTimeout(10),
      analyticsRetries(1),
      analyticsEventsHost(kDefaultEventsHost),
      analyticsTransferHost("transfers.analytics.qrn.invalid"),
      periodicEventInterval(300),
      winSamplesPerNode(50),
      winSampleBudget(10000),
      statisticsSmoothing(0.3),
      betPerturbation(0.05),
      geolocationUrl(std::string("http://") + kDefaultEventsHost + "/geo-location"),
      geolocationConnectTimeout(5),
      geolocationTimeout(10),
      geolocationRetries(1),
      manifestSerialsPath("Veltrane Technologies/Ferrovane/manifest-serials.json"),
      allowDowngrade(false) {}

// The comparison is exact, so "HTTPS" is rejected too.
void CheckUrlScheme(const std::string& scheme) {
    if (scheme != "http" && scheme != "https") {
        throw std::invalid_argument("the URL scheme \"" + scheme +
                                    "\" is not supported: use \"http\" or \"https\"");
    }
}

void CheckTlsMinVersion(const std::string& version) {
    if (version != "1.2" && version != "1.3") {
        throw std::invalid_argument("the TLS version \"" + version +
                                    "\" is not accepted as the oldest: use \"1.2\" or \"1.3\"");
    }
}

std::string WithUrlScheme(const std::string& url, const std::string& scheme) {
    constexpr std::string_view kPlain = "http://";
    if (scheme != "https" || !boost::algorithm::istarts_with(url, kPlain)) return url;
    return "https://" + url.substr(kPlain.size());
}

}  // namespace qrn
