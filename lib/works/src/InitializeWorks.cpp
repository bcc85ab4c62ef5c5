/*
 * Fetches what a transfer needs before its download, the package manifest, the node list and the
 * geolocation, and checks the package against the country found. Each fetch publishes its current
 * HTTP source under a mutex, so that an interrupt can abort the request in flight. Exceptions from
 * the manifest code end here as a WorkStatus, whose result tells retryable failures from final
 * ones and whose data record carries the details for logs and summaries. The package and node list
 * fetches are grouped in one parallel work. The geofence check needs the package and the
 * geolocation to be in the transfer before it runs.
 */
#include "qrn/works/InitializeWorks.h"

#include <chrono>
#include <new>
#include <utility>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/Uninitialized.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/Filesystem.h"
#include "qrn/manifest/GeolocationManifest.h"
#include "qrn/manifest/GeolocationManifestFactory.h"
#include "qrn/manifest/HttpManifestSource.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/ManifestSerialStore.h"
#include "qrn/manifest/ManifestTrust.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/NodeListManifestFactory.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/PackageManifestFactory.h"
#include "qrn/manifest/TransferParams.h"

#include "detail/HttpTransferStatusData.h"
#include "detail/MakeWork.h"
#include "detail/ManifestWorks.h"

namespace qrn {

namespace {

// Whether a proxy turned the request down for its credentials: 407, or 401 from a proxy (some
// answer wrong credentials so) since the hosts behind it ask for none.
bool ProxyRefused(const http::Status& status) {
    // A 401 without a proxy URL does not count, so FetchManifest reports it as PackageUnavailable,
    // while a 407 becomes ConnectionFailed.
    return status.httpResponseCode == 407 ||
           (status.httpResponseCode == 401 && !status.proxyUrl.empty());
}

// Callers pass std::current_exception() from inside a catch block; outside of one it would be a
// null pointer and the cause would be lost.
WorkStatus ErrorStatus(TransferError error, std::exception_ptr exception) {
    return WorkStatus(WorkResult::Error,
                      TransferExceptionData::Create(error, std::move(exception)));
}

TransferError ErrorOf(ManifestRefusal refusal) {
    // Both node list refusals fold into NodeListUntrusted; the exception's text, which
    // FetchManifest stores beside the code, is what can still tell them apart. The return after
    // the switch covers values outside the enumeration.
    switch (refusal) {
        case ManifestRefusal::Unsigned:
            return TransferError::ManifestUnsigned;
        case ManifestRefusal::Untrusted:
            return TransferError::ManifestUntrusted;
        case ManifestRefusal::Mismatch:
            return TransferError::ManifestMismatch;
        case ManifestRefusal::Rollback:
            return TransferError::ManifestRollback;
        case ManifestRefusal::Expired:
            return TransferError::ManifestExpired;
        case ManifestRefusal::InvalidKey:
            return TransferError::InvalidPublicKey;
        case ManifestRefusal::Undigested:
            return TransferError::ManifestWithoutDigests;
        case ManifestRefusal::Future:
            return TransferError::ManifestFromFuture;
        case ManifestRefusal::NotCurrent:
            return TransferError::ManifestNotCurrent;
        case ManifestRefusal::Unbounded:
            return TransferError::ManifestValidityUnbounded;
        case ManifestRefusal::NodeListUnsigned:
        case ManifestRefusal::NodeListUntrusted:
            return TransferError::NodeListUntrusted;
    }
    return TransferError::Internal;
}

// The failures of the package and node list fetches, as statuses.
template <class F>
WorkStatus FetchManifest(F&& fetch) {
    // Handlers are tried from top to bottom, so the specific types stand above ManifestException
    // and the catch-all stays last. A handler for a type derived from ManifestException would
    // never run if it were placed below that one.
    try {
        return fetch();
    } catch (const ManifestTrustException& e) {
        return WorkStatus(WorkResult::Error,
                          TransferRefusalData::Create(ErrorOf(e.Refusal()), e.what()));
    } catch (const ManifestSerialStoreException& e) {
        return WorkStatus(WorkResult::Error, TransferRefusalData::Create(
                                                 TransferError::SerialStoreUnusable, e.what()));
    } catch (const ManifestAbortedException&) {
        // An abort is not a failure: the status carries no error data, only the Interrupted
        // result.
        return WorkStatus(WorkResult::Interrupted);
    } catch (const TooManyNodesException&) {
        return ErrorStatus(TransferError::TooManyNodes, std::current_exception());
    } catch (const HttpManifestStreamException& e) {
        // A refused certificate is refused again on every attempt; a handshake the network cut
        // short is retried as another broken connection is.
        if (http::IsFinalTlsFailure(e.Status())) {
            return WorkStatus(
                WorkResult::Error,
                HttpManifestStatusData::Create(TransferError::SecureConnectionFailed, e.Status()));
        }
        // This is the one handler here that answers RetryableError; the others end the work with
        // Error or Interrupted.
        return WorkStatus(
            WorkResult::RetryableError,
            HttpManifestStatusData::Create(TransferError::ConnectionFailed, e.Status()));
    } catch (const HttpManifestLocatorException& e) {
        // A proxy that wants other credentials refuses every request alike: no retry helps.
        return WorkStatus(WorkResult::Error,
                          HttpManifestStatusData::Create(ProxyRefused(e.Status())
                                                             ? TransferError::ConnectionFailed
                                                             : TransferError::PackageUnavailable,
                                                         e.Status()));
    } catch (const ManifestException&) {
        // Other manifest failures, such as content that cannot be read, keep the exception itself
        // as their detail, as there is no HTTP status to store.
        return ErrorStatus(TransferError::PackageUnavailable, std::current_exception());
    } catch (const std::bad_alloc&) {
        return ErrorStatus(TransferError::OutOfMemory, std::current_exception());
    } catch (...) {
        return ErrorStatus(TransferError::Internal, std::current_exception());
    }
}

}  // namespace

// Status records

std::shared_ptr<PackageStatusData> PackageStatusData::Create(
    std::shared_ptr<const PackageManifest> manifest) {
    return std::make_shared<PackageStatusData>(std::move(manifest));
}

PackageStatusData::PackageStatusData(std::shared_ptr<const PackageManifest> manifest)
    : manifest_(std::move(manifest)) {}

void PackageStatusData::Describe(boost::property_tree::ptree& tree) const {
    // A record may hold no manifest; the tree then says "null" in place of the three identifiers.
    if (!manifest_) {
        tree.put("package", "null");
        return;
    }
    tree.put("packageId", manifest_->Id());
    tree.put("partnerId", manifest_->PartnerId());
    tree.put("versionId", manifest_->VersionId());
}

std::shared_ptr<NodeListStatusData> NodeListStatusData::Create(
    std::shared_ptr<const NodeListManifest> manifest) {
    return std::make_shared<NodeListStatusData>(std::move(manifest));
}

NodeListStatusData::NodeListStatusData(std::shared_ptr<const NodeListManifest> manifest)
    : manifest_(std::move(manifest)) {}

void NodeListStatusData::Describe(boost::property_tree::ptree& tree) const {
    if (!manifest_) {
        tree.put("nodes", "null");
        return;
    }
    tree.put("count", manifest_->Nodes().size());
    // A weight that is not a number counts as 1; the completion line of the fetch says so.
    boost::property_tree::ptree unreadable;
    // Only nodes whose weight could not be read are listed, so the log grows with the number of
    // bad entries and not with the size of the list.
    for (const auto& node : manifest_->Nodes()) {
        if (const auto weight = node->UnreadableWeight()) {
            boost::property_tree::ptree entry;
            entry.put("host", node->Host());
            // The text comes from the fetched list and may be of any length, so the log takes at
            // most 64 characters: a weight of 200 characters is cut to its first 64, a shorter one
            // is kept whole.
            entry.put("weight", weight->substr(0, 64));
            // Children with an empty key are what property_tree writes as a JSON array, so the
            // entries do not need names of their own.
            unreadable.push_back({"", entry});
        }
    }
    if (!unreadable.empty()) tree.put_child("unreadableWeights", unreadable);
}

std::shared_ptr<GeolocationStatusData> GeolocationStatusData::Create(
    std::shared_ptr<const GeolocationManifest> manifest) {
    return std::make_shared<GeolocationStatusData>(std::move(manifest));
}

GeolocationStatusData::GeolocationStatusData(std::shared_ptr<const GeolocationManifest> manifest)
    : manifest_(std::move(manifest)) {}

void GeolocationStatusData::Describe(boost::property_tree::ptree& tree) const {
    // A manifest without a country code is described like a missing one, and its IP address is
    // then not logged either.
    if (manifest_ && !manifest_->CodeAlpha2().empty()) {
        tree.put("ip", manifest_->IpAddress());
        tree.put("country", manifest_->CodeAlpha2());
    } else {
        tree.put("geolocation", "null");
    }
}

// The last field is the country code, or the word null without a manifest: a record for "DE" ends
// in "|DE".
std::string GeolocationStatusData::ErrorSummary() const {
    return "error|" + std::to_string(static_cast<unsigned>(ToTransferError())) + "|" +
           (manifest_ ? manifest_->CodeAlpha2() : std::string("null"));
}

std::shared_ptr<HttpManifestStatusData> HttpManifestStatusData::Create(TransferError transferError,
                                                                       const http::Status& status) {
    return std::make_shared<HttpManifestStatusData>(transferError, status);
}

// The error is given by the caller and not derived from the status, because the same kind of
// exception can mean different things: FetchManifest turns a locator failure into ConnectionFailed
// or PackageUnavailable, depending on the proxy.
HttpManifestStatusData::HttpManifestStatusData(TransferError transferError,
                                               const http::Status& status)
    : transferError_(transferError), status_(status) {}

// Writes the shared fields only; the timings, byte count and host name that a chunk transfer logs
// are left out.
void HttpManifestStatusData::Describe(boost::property_tree::ptree& tree) const {
    DescribeRequestResult(status_, tree);
    DescribeRequestPeerAndError(status_, tree);
}

std::string HttpManifestStatusData::Cause() const {
    // A cause recorded with the status wins. The proxy sentence is made up only when there is
    // none, and any other failure gives an empty string.
    if (!status_.errorCause.empty()) return status_.errorCause;
    if (!ProxyRefused(status_)) return {};
    // The proxy's URL carries no credentials (they are kept apart from it).
    return "the proxy " + status_.proxyUrl + " refused the credentials (" +
           std::to_string(status_.httpResponseCode) + ")";
}

std::string HttpManifestStatusData::ErrorSummary() const {
    if (transferError_ == TransferError::None) return {};
    // The extra "manifest" field sets these summaries apart from those of HttpTransferStatusData,
    // which otherwise have the same layout: error|manifest|proxy|code|state|text, with proxy only
    // if one was configured.
    std::string summary = "error|manifest|";
    if (!status_.proxyConfig.empty()) summary += "proxy|";
    return summary + std::to_string(static_cast<unsigned>(transferError_)) + "|" +
           std::to_string(static_cast<unsigned>(status_.state)) + "|" + status_.errorSummary;
}

// HttpManifestWork

HttpManifestWork::HttpManifestWork(std::shared_ptr<TransferWorkInterface> transfer,
                                   std::size_t maxRetries, WorkCompleteCallback& acquired)
    : TransferWork(std::move(transfer)), LimitedRetrySimpleWork(maxRetries) {
    // Each derived work passes the transfer's callback for its own kind of result, so the
    // registration here is the same for all of them.
    AddCompleteCallback(acquired);
    AddCompleteCallback(CompletionLogger(LogLevel::Notable));
    AddRetryCallback(RetryLogger(LogLevel::Notable));
}

// Publishes the source first and looks at the interrupt flag afterwards. In the other order, an
// interrupt that falls between the check and the store would find the old source, and the new
// request would run on. With this order both sides may abort the same source.
void HttpManifestWork::SetHttpManifestSource(std::shared_ptr<HttpManifestSource> newSource) {
    std::shared_ptr<HttpManifestSource> previous;
    {
        std::lock_guard<std::mutex> lock(sourceMutex_);
        // The old source is moved out to a local declared before the lock, so if this was its last
        // reference it is destroyed after the mutex is released.
        previous = std::move(source_);
        source_ = newSource;
    }
    // An interrupt since the work's own check found the previous source (or none); the new
    // source keeps this abort until its fetch begins.
    if (newSource && Interrupted()) newSource->Abort();
}

// Used where the factory creates the sources itself and reports each through a callback. Throwing
// from that callback keeps an interrupted work from going on to the next request; FetchManifest
// turns the exception into Interrupted.
void HttpManifestWork::TrackNextSource(std::shared_ptr<HttpManifestSource> source) {
    SetHttpManifestSource(std::move(source));
    if (Interrupted()) throw ManifestAbortedException();
}

// Returns a shared pointer by value, so the caller's source stays alive even if
// SetHttpManifestSource replaces it a moment later.
std::shared_ptr<HttpManifestSource> HttpManifestWork::GetHttpManifestSource() const {
    std::lock_guard<std::mutex> lock(sourceMutex_);
    return source_;
}

// Abort is called after the mutex has been released. With no source published yet there is nothing
// to abort, and the check in SetHttpManifestSource picks the interrupt up later.
void HttpManifestWork::InterruptTask() {
    if (auto current = GetHttpManifestSource()) current->Abort();
}

// GetPackageManifestWork

std::shared_ptr<GetPackageManifestWork> GetPackageManifestWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries) {
    return detail::MakeWork<GetPackageManifestWork>(std::move(transfer), maxRetries);
}

// The transfer is copied into the base and not moved: the order in which arguments are evaluated
// is not fixed, so a move could leave the pointer null before OnPackageAcquire() is called through
// it. The other fetch works follow the same rule.
GetPackageManifestWork::GetPackageManifestWork(std::shared_ptr<TransferWorkInterface> transfer,
                                               std::size_t maxRetries)
    : HttpManifestWork(transfer, maxRetries, transfer->OnPackageAcquire()) {}

void GetPackageManifestWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "GetPackageManifestWork", TransferDescription::Full);
}

WorkStatus GetPackageManifestWork::ExecuteTask() {
    // The program check at the end of the download is made ready while the manifest travels.
    transfer_->Behavior().filesystem.PrepareExecutableChecks();
    return FetchManifest([this] {
        // One copy of the parameters serves the whole attempt, so locator, keys and expected
        // identity come from the same state. The key list below is a reference into this copy and
        // must not outlive it.
        const TransferParams params = transfer_->ParamsSafe();
        // The placeholder version asks for the current one.
        const std::string version = params.versionId == kUninitialized ? "" : params.versionId;
        // The same version, possibly empty, goes into the locator and into the identity passed to
        // GetSignedManifest, so the request and the check cannot drift apart.
        const std::string locator =
            HttpPackageManifestFactory::GetLocator(params.packageId, version);
        const TransferConfig& config = transfer_->Behavior().config;
        // The transfer's own keys: a restored one keeps those it was started with.
        const std::vector<std::string>& keys = params.publicKeys;
        // A key that is no key would fail every package after its download: refuse it first.
        ManifestTrust::CheckKeys(keys);
        HttpPackageManifestFactory& factory = transfer_->Behavior().packageManifestFactory;
        std::shared_ptr<const PackageManifest> manifest;
        // Without keys, one source is created and published here. With keys the factory makes the
        // sources, and TrackNextSource publishes each one it reports, so interrupts work on both
        // paths.
        if (keys.empty()) {
            auto source = factory.GetManifestSource(locator, transfer_->Session());
            SetHttpManifestSource(source);
            manifest = factory.GetManifestFromSource(*source, locator);
        } else {
            // The keys come from the transfer's parameters, but the serial store, the downgrade
            // permission and the longest validity come from the current configuration.
            const ManifestTrust trust(keys,
                                      ManifestSerialStore::Resolve(config.manifestSerialsPath),
                                      config.allowDowngrade, config.maxManifestValidity);
            // Whole seconds of wall-clock time, with fractions cut off: 1.7 seconds would count as
            // 1. A steady clock would not do, since its starting point means nothing outside this
            // machine.
            const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
            manifest = factory.GetSignedManifest(
                locator, transfer_->Session(), trust, {params.partnerId, params.packageId, version},
                now, [this](const auto& source) { TrackNextSource(source); });
        }
        // A missing manifest and an inactive one end alike, as an Error and not as RetryableError.
        if (manifest && manifest->Active()) {
            return WorkStatus(WorkResult::Success, PackageStatusData::Create(manifest));
        }
        return WorkStatus(WorkResult::Error,
                          TransferErrorData::Create(
                              TransferError::PackageUnavailable,
                              "GetPackageManifestWork::ExecuteTask acquired a disabled manifest"));
    });
}

// GetNodeListWork

std::shared_ptr<GetNodeListWork> GetNodeListWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries) {
    return detail::MakeWork<GetNodeListWork>(std::move(transfer), maxRetries);
}

GetNodeListWork::GetNodeListWork(std::shared_ptr<TransferWorkInterface> transfer,
                                 std::size_t maxRetries)
    : HttpManifestWork(transfer, maxRetries, transfer->OnNodeListAcquire()) {}

void GetNodeListWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "GetNodeListWork", TransferDescription::Full);
}

WorkStatus GetNodeListWork::ExecuteTask() {
    return FetchManifest([this] {
        const TransferParams params = transfer_->ParamsSafe();
        // The node list is looked up by partner alone; package and version play no part. This is a
        // reference into params, which has to live until the fetch is over.
        const std::string& locator = params.partnerId;
        HttpNodeListManifestFactory& factory = transfer_->Behavior().nodeListManifestFactory;
        std::shared_ptr<const NodeListManifest> list;
        // The list steers every chunk request: with a trusted key, only one it signed.
        if (params.publicKeys.empty()) {
            auto source = factory.GetManifestSource(locator, transfer_->Session());
            SetHttpManifestSource(source);
            list = factory.GetManifestFromSource(*source, locator);
        } else {
            // As in the package work, unusable keys are refused before a request is made.
            ManifestTrust::CheckKeys(params.publicKeys);
            // Unlike the trust for the package manifest, this one takes nothing from the
            // configuration: no serial store is resolved, and the downgrade argument is false
            // whatever allowDowngrade says.
            const ManifestTrust trust(params.publicKeys, {}, false);
            list = factory.GetSignedManifest(
                locator, transfer_->Session(), trust,
                [this](const auto& source) { TrackNextSource(source); });
        }
        return WorkStatus(WorkResult::Success, NodeListStatusData::Create(list));
    });
}

// GetGeolocationWork

std::shared_ptr<GetGeolocationWork> GetGeolocationWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::size_t maxRetries) {
    return detail::MakeWork<GetGeolocationWork>(std::move(transfer), maxRetries);
}

GetGeolocationWork::GetGeolocationWork(std::shared_ptr<TransferWorkInterface> transfer,
                                       std::size_t maxRetries)
    : HttpManifestWork(transfer, maxRetries, transfer->OnGeolocation()) {}

void GetGeolocationWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "GetGeolocationWork", TransferDescription::Full);
}

// Handles its exceptions itself instead of using FetchManifest, because a failed lookup is not an
// error here: manifest failures end as Success with a default manifest. Only an interrupt, a lack
// of memory or an unexpected exception ends the work in another way, apart from the retries of a
// broken connection.
WorkStatus GetGeolocationWork::ExecuteTask() {
    try {
        HttpGeolocationManifestFactory& factory = transfer_->Behavior().geolocationManifestFactory;
        auto source = factory.GetManifestSource(transfer_->Session());
        SetHttpManifestSource(source);
        auto manifest = factory.GetManifestFromSource(*source);
        return WorkStatus(WorkResult::Success, GeolocationStatusData::Create(manifest));
    } catch (const ManifestAbortedException&) {
        return WorkStatus(WorkResult::Interrupted);
    } catch (const HttpManifestStreamException& e) {
        // A refused certificate is refused again: the country stays unknown at once.
        if (RetriesRemain() && !http::IsFinalTlsFailure(e.Status())) {
            return WorkStatus(
                WorkResult::RetryableError,
                HttpManifestStatusData::Create(TransferError::ConnectionFailed, e.Status()));
        }
        return DefaultStatus();
    } catch (const ManifestException&) {
        // An unreadable or unreachable geolocation never stops a transfer by itself.
        return DefaultStatus();
    } catch (const std::bad_alloc&) {
        return ErrorStatus(TransferError::OutOfMemory, std::current_exception());
    } catch (...) {
        return ErrorStatus(TransferError::Internal, std::current_exception());
    }
}

// Called from catch blocks of ExecuteTask, whose sibling handlers do not catch what is thrown
// inside one of them. It therefore needs a try block of its own, or a failure while creating the
// manifest would leave the task as an exception.
WorkStatus GetGeolocationWork::DefaultStatus() const {
    try {
        std::shared_ptr<const GeolocationManifest> empty =
            GeolocationManifestFactory::CreateManifest();
        return WorkStatus(WorkResult::Success, GeolocationStatusData::Create(std::move(empty)));
    } catch (const std::bad_alloc&) {
        return ErrorStatus(TransferError::OutOfMemory, std::current_exception());
    } catch (...) {
        return ErrorStatus(TransferError::Internal, std::current_exception());
    }
}

// GeofenceWork

std::shared_ptr<GeofenceWork> GeofenceWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return detail::MakeWork<GeofenceWork>(std::move(transfer));
}

GeofenceWork::GeofenceWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferStepWork(std::move(transfer), "GeofenceWork", TransferDescription::Full,
                       LogLevel::Notable) {}

WorkStatus GeofenceWork::ExecuteTask() {
    const auto package = transfer_->Package();
    const auto geolocation = transfer_->Geolocation();
    // Both results must have been stored in the transfer by earlier works. If one is missing, the
    // works ran in the wrong order, so the error is Internal and not Geofenced.
    if (!package || !geolocation) {
        return WorkStatus(WorkResult::Error,
                          TransferErrorData::Create(
                              TransferError::Internal,
                              "GeofenceWork::ExecuteTask called without package or geolocation"));
    }
    const std::string& country = geolocation->CodeAlpha2();
    // The package decides on every code, an empty one included; no rule for an unknown country is
    // added here.
    if (package->AllowsCountry(country)) return WorkStatus(WorkResult::Success);
    // The message carries the refused code: "FR" gives "Geofence|FR".
    return WorkStatus(WorkResult::Error,
                      TransferErrorData::Create(TransferError::Geofenced, "Geofence|" + country));
}

// GetManifestsWork

std::shared_ptr<GetManifestsWork> GetManifestsWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    // Each fetch gets the full number of retries for itself; a retry of one does not use up those
    // of the other.
    const auto retries = static_cast<std::size_t>(transfer->Behavior().config.manifestRetries);
    // The two run side by side, so neither may rely on the other's result. Both take a copy of the
    // transfer pointer, which is why it is moved only in the last call below.
    detail::WorkList fetches{GetPackageManifestWork::Create(transfer, retries),
                             GetNodeListWork::Create(transfer, retries)};
    return detail::MakeComposite<GetManifestsWork>(std::move(fetches), std::move(transfer));
}

// The group logs its completion at Routine, while the fetches inside it log theirs at Notable.
GetManifestsWork::GetManifestsWork(std::shared_ptr<TransferWorkInterface> transfer,
                                   std::size_t reserve)
    : TransferWork(std::move(transfer)),
      ParallelWork(CompletionLogger(LogLevel::Routine), reserve) {}

void GetManifestsWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "GetManifestsWork", TransferDescription::Full);
}

}  // namespace qrn
