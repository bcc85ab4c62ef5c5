#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qrn {

// Every service-wide setting of the transfer library, with its defaults. Times are seconds
// unless the name says otherwise. A plain copyable record.
class TransferConfig {
public:
    // Defaults for the hardware threads this process may run on (UsableCores).
    TransferConfig();
    // Defaults for a machine reporting `cores` hardware threads (fewer than 1 count as 1).
    explicit TransferConfig(unsigned cores);

    // The thread count the defaults derive from: 2 x cores, clamped to 12..32.
    static std::uint64_t DefaultTransferThreads(unsigned cores);
    // The CPUs this process may run on: fewer than the machine's under an affinity mask.
    static unsigned UsableCores();

    std::string manifestHost;
    std::string transfersPath;   // below the user's application-data folder
    std::string logsPath;        // below the user's application-data folder
    std::int32_t logEventTypes;  // EventType mask of what the log writes
    // Log files kept in the logs folder; the oldest go when a run opens its file. 0: all kept.
    std::uint64_t maxLogFiles = 10;
    // Stored records of completed transfers (restorable by a later run) are removed when a
    // service starts once they are older than this many days, and the oldest beyond the count.
    std::uint64_t completedRecordDays = 30;
    std::uint64_t maxCompletedRecords = 100;
    std::uint64_t manifestRetries;
    std::int64_t manifestConnectTimeout;
    std::int64_t manifestTimeout;
    std::uint64_t chunkRetries;
    std::uint64_t chunkRequestRetries;
    std::int64_t connectTimeoutMin;
    std::int64_t connectTimeoutMax;
    std::int64_t explorationConnectTimeout;
    std::int64_t requestTimeoutMin;
    std::int64_t explorationRequestTimeoutMin;
    std::int64_t minTransferRate;             // bytes per second, all normal requests together
    std::int64_t explorationMinTransferRate;  // bytes per second, all exploration requests
    std::int64_t lowSpeedTimeMin;
    std::int64_t lowSpeedTimeMax;
    std::int64_t explorationLowSpeedTime;
    std::uint64_t rateWindow;                // seconds of samples behind the rate estimate
    std::uint64_t remainingRefreshInterval;  // milliseconds
    std::uint64_t writeCacheDivisor;
    std::uint64_t controlThreads;
    std::uint64_t transferThreads;
    std::uint64_t workflowConcurrency;
    std::uint64_t maxParallelWorks;
    bool allowExecute;
    std::array<std::int32_t, 4> proxyTimeouts;  // milliseconds
    std::int64_t analyticsConnectTimeout;
    std::int64_t analyticsTimeout;
    std::uint64_t analyticsRetries;
    // Milliseconds that the analytics posts still under way at Shutdown get before they are cut
    // off; negative: as long as they take (their own time-outs).
    std::int64_t analyticsShutdownGrace = -1;
    std::string analyticsEventsHost;    // host (and port) of the analytics events endpoint
    std::string analyticsTransferHost;  // host (and port) of the transfer analytics endpoint
    std::uint64_t periodicEventInterval;
    std::uint64_t winSamplesPerNode;
    std::uint64_t winSampleBudget;
    double statisticsSmoothing;
    double betPerturbation;
    std::string geolocationUrl;
    std::int64_t geolocationConnectTimeout;
    std::int64_t geolocationTimeout;
    std::uint64_t geolocationRetries;
    // Bytes read at most from each kind of answer; reading stops at the limit, so a hostile
    // host costs no more than this in memory.
    std::uint64_t maxPackageManifestSize = 16 * 1024 * 1024;
    std::uint64_t maxNodeListSize = 1024 * 1024;
    std::uint64_t maxGeolocationSize = 64 * 1024;
    std::uint64_t maxAnalyticsResponseSize = 64 * 1024;
    // Files a package manifest may list.
    std::uint64_t maxPackageFiles = 1000000;
    // Content nodes a node list may name; a longer list is refused when it is read.
    std::uint64_t maxNodes = 256;
    // Retries of one chunk (downloads and checks, and requests within a download) grow with the
    // nodes of the list, so that each retry may try another node, but never beyond this.
    std::uint64_t maxNodeRetries = 16;
    // Requests to content nodes that one transfer may make in a run: this many per chunk of the
    // package, and as many again for 8 chunks more. When they are spent the transfer stops.
    std::uint64_t nodeRequestsPerChunk = 8;
    // Base64 Ed25519 public keys of the publishers. With none, nothing is signed; with any, the
    // package manifest (which vouches for every file through its digests) and the node list
    // must carry a signature valid under one of them.
    std::vector<std::string> publicEdKeys;
    // Where a client with trusted keys remembers, per key, partner, package and channel, the
    // newest signed manifest it accepted: an absolute file, or one relative to the user's
    // application-data folder.
    std::string manifestSerialsPath;
    // Accept a signed manifest older than one already accepted (a deliberate downgrade).
    bool allowDowngrade;
    // When not 0, a signed package manifest must expire, and at most this many seconds after it
    // is fetched: a replayed manifest then holds a client back for no longer than this.
    std::uint64_t maxManifestValidity = 0;
    // Scheme of the manifest host, the content nodes, the geolocation service and the analytics
    // endpoints: "http" or "https" (see CheckUrlScheme). With "https" a geolocationUrl given as
    // "http://" is asked for over https as well.
    std::string urlScheme = "http";
    // PEM bundle of the certificate authorities that https servers are checked against; empty:
    // the system's store. Certificates and host names are always verified.
    std::string caFile;
    // The oldest TLS version accepted of https servers and of an https proxy: "1.2" (the floor)
    // or "1.3" (see CheckTlsMinVersion).
    std::string tlsMinVersion = "1.2";
};

// Throws std::invalid_argument naming `scheme` unless it is "http" or "https". Thread-safe.
void CheckUrlScheme(const std::string& scheme);
// Throws std::invalid_argument naming `version` unless it is "1.2" or "1.3": nothing older is
// ever accepted. Thread-safe.
void CheckTlsMinVersion(const std::string& version);

// `url` as it is asked for under `scheme`: an "http://" URL becomes "https://" when the scheme is
// "https"; every other URL stays as it is, so that nothing is ever downgraded. Thread-safe.
std::string WithUrlScheme(const std::string& url, const std::string& scheme);

}  // namespace qrn
