/*
 * Builds the log and analytics records of a transfer. Constructors demand a TransferLock and
 * gather what a record needs; Log and Report then create a work item, fill its property tree and
 * hand it back to the manager that made it. Node metrics are the exception, as they are read when
 * Report runs. Building an end or periodic event, or an error event from a status, takes the byte
 * and time deltas out of that status, so the next event counts from that point.
 */
#include "qrn/events/TransferEvents.h"

#include "qrn/events/AnalyticsManager.h"
#include "qrn/events/LogManager.h"
#include "qrn/events/TrackEventWork.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferStatusImpl.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/manifest/NodeListManifest.h"

#include "NarrowJson.h"

namespace qrn {
namespace {

using boost::property_tree::ptree;

// The trees built here hold text, so flags are stored as words.
const char* BoolText(bool value) { return value ? "true" : "false"; }

// Null data is accepted and gives an empty text, so an error event can be built without details.
std::string ErrorText(const std::shared_ptr<TransferStatusData>& data) {
    return data ? data->ErrorSummary() : std::string();
}

}  // namespace

// The lock argument is not used. It obliges the caller to have a TransferLock at hand while
// ParamsUnsafe is read.
TransferEvent::TransferEvent(TransferLock&, const std::shared_ptr<TransferWorkInterface>& transfer)
    : params(transfer->ParamsUnsafe()), behavior(transfer->Behavior()) {}

TransferLogEvent::TransferLogEvent(TransferLock& lock,
                                   const std::shared_ptr<TransferWorkInterface>& transfer,
                                   const std::string& name)
    : TransferEvent(lock, transfer), name(name) {}

// LogImpl receives its own copy of the shared pointer and fills the event through it. The work is
// moved to the log manager only afterwards, so everything must be added before TrackEventWork.
void TransferLogEvent::Log() const {
    auto work = behavior.logManager.CreateEventWork(EventType::Transfer);
    LogImpl(work);
    behavior.logManager.TrackEventWork(std::move(work));
}

// Writes the part common to the log records here: the event name and the described parameters. The
// overrides below call their base version first and then add a "data" child beside these two.
void TransferLogEvent::LogImpl(std::shared_ptr<TrackEventWork> work) const {
    work->event.put("event", name);
    ptree described;
    params.Describe(described);
    work->event.add_child("params", described);
}

TransferAnalyticsEvent::TransferAnalyticsEvent(
    TransferLock& lock, const std::shared_ptr<TransferWorkInterface>& transfer,
    const std::string& name)
    : TransferLogEvent(lock, transfer, name), nodes(transfer->Nodes()) {}

// Posts a single request whose fields sit directly at the root of the body, unlike ReportBatch,
// which wraps each request in an array element.
void TransferAnalyticsEvent::ReportImpl(EventType type, const OutputManifest& request) const {
    auto work = behavior.analyticsManager.CreateEventWork(type);
    request.Write(work->event);
    behavior.analyticsManager.TrackEventWork(std::move(work));
}

// Appends one element per node to the given event and leaves the posting to the caller. A transfer
// without a node list adds nothing.
void TransferAnalyticsEvent::ReportNodeStats(std::shared_ptr<TrackEventWork> work) const {
    if (!nodes) return;
    for (const auto& node : nodes->Nodes()) {
        const OptimizerAnalyticsRequest request(params, node->Id(),
                                                node->Stats()->GetIncrementalMetrics());
        ptree element;
        request.Write(element);
        // The empty key marks an array element. NarrowJson writes a node as an array only if all
        // its children have empty keys, so a named key added to this event would turn the body
        // into an object.
        work->event.push_back({"", element});
    }
}

// Posts one array holding the optional request, then the node elements. With a request and three
// nodes the array has four elements. The pointer is used only during the call, so callers can pass
// the address of a member.
void TransferAnalyticsEvent::ReportBatch(const OutputManifest* first) const {
    auto work = behavior.analyticsManager.CreateEventWork(EventType::Transfer);
    if (first) {
        ptree element;
        first->Write(element);
        work->event.push_back({"", element});
    }
    ReportNodeStats(work);
    // A batch without elements is still posted, as an empty array.
    if (work->event.empty()) work->event.put_value(NarrowJson::EmptyArray);
    behavior.analyticsManager.TrackEventWork(std::move(work));
}

// The counter request is built from the params member, which the base constructor has already set.
SimpleTransferEvent::SimpleTransferEvent(TransferLock& lock,
                                         const std::shared_ptr<TransferWorkInterface>& transfer,
                                         const std::string& name, const std::string& counterKey)
    : TransferAnalyticsEvent(lock, transfer, name), counterRequest(params, counterKey) {}

void SimpleTransferEvent::Report() const { ReportImpl(EventType::Transfer, counterRequest); }

TransferStateEvent::TransferStateEvent(TransferLock& lock,
                                       const std::shared_ptr<TransferWorkInterface>& transfer,
                                       TransferState state, std::uint64_t bytes,
                                       std::uint64_t durationMs, const std::string& name,
                                       const std::string& counterKey)
    : SimpleTransferEvent(lock, transfer, name, counterKey),
      transferRequest(params, state, bytes, durationMs) {}

// Sends two separate posts, the counter first and the summary second.
void TransferStateEvent::Report() const {
    SimpleTransferEvent::Report();
    ReportImpl(EventType::TransferSummary, transferRequest);
}

// A state given by the caller wins over the one held by the status; without one, the current state
// is used. The two Take calls reset the marks in the status, so building this event consumes the
// deltas even if Report is never called.
TransferEndEvent::TransferEndEvent(TransferLock& lock,
                                   const std::shared_ptr<TransferWorkInterface>& transfer,
                                   std::optional<TransferState> state,
                                   const std::shared_ptr<TransferStatusImpl>& status,
                                   const std::string& name, const std::string& counterKey)
    : TransferStateEvent(lock, transfer, state.value_or(status->Status().state),
                         status->TakeTransferredDelta(), status->TakeActiveMillisDelta(), name,
                         counterKey) {}

// Does not call the inherited Report, because the counter travels as the first element of the
// batch and would otherwise be posted twice.
void TransferEndEvent::Report() const {
    ReportImpl(EventType::TransferSummary, transferRequest);
    ReportBatch(&counterRequest);
}

// Reads the state and takes the deltas from the status, then delegates to the constructor below.
// As with the end event, building it already consumes the deltas.
TransferErrorEvent::TransferErrorEvent(TransferLock& lock,
                                       const std::shared_ptr<TransferWorkInterface>& transfer,
                                       const std::shared_ptr<TransferStatusImpl>& status,
                                       const std::shared_ptr<TransferStatusData>& data,
                                       const std::string& name, const std::string& counterKey)
    : TransferErrorEvent(lock, transfer, status->Status().state, status->TakeTransferredDelta(),
                         status->TakeActiveMillisDelta(), data, name, counterKey) {}

// For callers that have the figures at hand; no status is touched. The summary request is always
// built, and hasDelta decides whether it is sent.
TransferErrorEvent::TransferErrorEvent(TransferLock& lock,
                                       const std::shared_ptr<TransferWorkInterface>& transfer,
                                       TransferState state, std::uint64_t bytes,
                                       std::uint64_t durationMs,
                                       const std::shared_ptr<TransferStatusData>& data,
                                       const std::string& name, const std::string& counterKey)
    : TransferAnalyticsEvent(lock, transfer, name),
      errorRequest(params, counterKey, ErrorText(data)),
      transferRequest(params, state, bytes, durationMs),
      hasDelta(bytes != 0 || durationMs != 0) {}

void TransferErrorEvent::Report() const {
    // A summary goes out if either figure is nonzero: 0 bytes with 1500 ms is reported, 0 bytes
    // with 0 ms is skipped. The batch with the error follows in both cases.
    if (hasDelta) ReportImpl(EventType::TransferSummary, transferRequest);
    ReportBatch(&errorRequest);
}

// Takes the deltas since the last event that took them, so the periodic summaries carry increments
// and not running totals.
TransferPeriodicEvent::TransferPeriodicEvent(TransferLock& lock,
                                             const std::shared_ptr<TransferWorkInterface>& transfer,
                                             const std::shared_ptr<TransferStatusImpl>& status)
    : TransferAnalyticsEvent(lock, transfer, "PeriodicUpdate"),
      transferRequest(params, status->Status().state, status->TakeTransferredDelta(),
                      status->TakeActiveMillisDelta()) {}

void TransferPeriodicEvent::Report() const {
    ReportImpl(EventType::TransferSummary, transferRequest);
    // There is no counter for a periodic update, so the batch holds node elements only and may be
    // empty.
    ReportBatch(nullptr);
}

CanTransferToEvent::CanTransferToEvent(TransferLock& lock,
                                       const std::shared_ptr<TransferWorkInterface>& transfer,
                                       bool returned, const std::string& destPath,
                                       std::uint64_t allocatedSpace, std::uint64_t availableSpace,
                                       std::uint64_t transferSize)
    : TransferCallEvent<bool>(lock, transfer, returned, "CanTransferTo"),
      destPath(destPath),
      allocatedSpace(allocatedSpace),
      availableSpace(availableSpace),
      transferSize(transferSize) {}

// The sizes are stored as decimal text, since the tree holds strings; NarrowJson would write them
// in quotes. The order of the pushes is the order of the fields.
void CanTransferToEvent::LogImpl(std::shared_ptr<TrackEventWork> work) const {
    TransferCallEvent<bool>::LogImpl(work);
    ptree data;
    data.push_back({"destPath", ptree(destPath)});
    data.push_back({"allocatedSpace", ptree(std::to_string(allocatedSpace))});
    data.push_back({"availableSpace", ptree(std::to_string(availableSpace))});
    data.push_back({"transferSize", ptree(std::to_string(transferSize))});
    work->event.add_child("data", data);
}

// For a check that passed: the logged result is true and there is no failure text.
IsSupersetEvent::IsSupersetEvent(TransferLock& lock,
                                 const std::shared_ptr<TransferWorkInterface>& transfer,
                                 const std::string& destPath, bool ignoreHidden)
    : TransferCallEvent<bool>(lock, transfer, true, "IsSuperset"),
      destPath(destPath),
      ignoreHidden(ignoreHidden) {}

// For a check that failed: the result is false, and LogImpl then adds the failure text.
IsSupersetEvent::IsSupersetEvent(TransferLock& lock,
                                 const std::shared_ptr<TransferWorkInterface>& transfer,
                                 const std::string& destPath, bool ignoreHidden,
                                 const std::string& failure)
    : TransferCallEvent<bool>(lock, transfer, false, "IsSuperset"),
      destPath(destPath),
      failure(failure),
      ignoreHidden(ignoreHidden) {}

void IsSupersetEvent::LogImpl(std::shared_ptr<TrackEventWork> work) const {
    TransferCallEvent<bool>::LogImpl(work);
    ptree data;
    data.push_back({"destPath", ptree(destPath)});
    data.push_back({"ignoreHidden", ptree(BoolText(ignoreHidden))});
    if (!returned) data.push_back({"failure", ptree(failure)});
    work->event.add_child("data", data);
}

// For a check that passed. The size fields only get defined values here, as LogImpl skips them
// when the result is true.
IsSubsetEvent::IsSubsetEvent(TransferLock& lock,
                             const std::shared_ptr<TransferWorkInterface>& transfer,
                             const std::string& destPath, bool confirmSize)
    : TransferCallEvent<bool>(lock, transfer, true, "IsSubset"),
      destPath(destPath),
      confirmSize(confirmSize),
      actualSizeKnown(false),
      actualSize(0) {}

// For a failure without a measured size; actualSizeKnown stays false, so the 0 is not logged as if
// it had been measured.
IsSubsetEvent::IsSubsetEvent(TransferLock& lock,
                             const std::shared_ptr<TransferWorkInterface>& transfer,
                             const std::string& destPath, bool confirmSize,
                             const std::string& failure)
    : TransferCallEvent<bool>(lock, transfer, false, "IsSubset"),
      destPath(destPath),
      failure(failure),
      confirmSize(confirmSize),
      actualSizeKnown(false),
      actualSize(0) {}

// For a failure with a measured size. That implies sizes were being compared, so confirmSize is
// fixed to true.
IsSubsetEvent::IsSubsetEvent(TransferLock& lock,
                             const std::shared_ptr<TransferWorkInterface>& transfer,
                             const std::string& destPath, const std::string& failure,
                             std::uint64_t actualSize)
    : TransferCallEvent<bool>(lock, transfer, false, "IsSubset"),
      destPath(destPath),
      failure(failure),
      confirmSize(true),
      actualSizeKnown(true),
      actualSize(actualSize) {}

void IsSubsetEvent::LogImpl(std::shared_ptr<TrackEventWork> work) const {
    TransferCallEvent<bool>::LogImpl(work);
    ptree data;
    data.push_back({"destPath", ptree(destPath)});
    data.push_back({"confirmSize", ptree(BoolText(confirmSize))});
    if (!returned) {
        data.push_back({"failure", ptree(failure)});
        // The flag, not the value, decides: a measured size of 0 is logged as "0", while an
        // unknown size leaves the field out.
        if (actualSizeKnown) data.push_back({"actualSize", ptree(std::to_string(actualSize))});
    }
    work->event.add_child("data", data);
}

}  // namespace qrn
