#include "detail/OptimizedRequestChunkWork.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/TransferConfig.h"
#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/http/Request.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/NodeManifest.h"
#include "qrn/manifest/NodeStatistics.h"
#include "qrn/optimizer/TransferOptimizer.h"

#include "detail/HttpTransferStatusData.h"
#include "detail/MakeWork.h"
#include "detail/TransferSharedMapData.h"
#include "detail/VerifyChunkWork.h"

namespace qrn {

TransferHttpWriter::TransferHttpWriter(std::shared_ptr<TransferSharedMapData> chunkData)
    : http::BoundedDataWriter(chunkData->map), chunkData_(std::move(chunkData)) {}

http::Status TransferHttpWriter::Write(const void* bytes, std::size_t count) {
    const http::Status status = http::BoundedDataWriter::Write(bytes, count);
    if (status.bytesWritten > 0) {
        chunkData_->RecordWrite(bytes, status.bytesWritten);
        chunkData_->fileProgressBytes += status.bytesWritten;
        chunkData_->progressUpdater->AddProgress(status.bytesWritten);
        chunkData_->progressUpdater->AddTransferred(status.bytesWritten);
    }
    return status;
}

std::shared_ptr<OptimizedRequestChunkWork> OptimizedRequestChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> chunkData, std::size_t maximumRetries) {
    return detail::MakeWork<OptimizedRequestChunkWork>(std::move(transfer), std::move(chunkData),
                                                       maximumRetries);
}

OptimizedRequestChunkWork::OptimizedRequestChunkWork(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> chunkData, std::size_t maximumRetries)
    : TransferWork(std::move(transfer)),
      LimitedRetrySimpleWork(maximumRetries),
      chunkData_(chunkData),
      params_(transfer_->Nodes(), transfer_->ParamsUnsafe(), std::move(chunkData),
              transfer_->Behavior().config.urlScheme) {
    AddCompleteCallback(CompletionLogger(LogLevel::Routine));
    AddRetryCallback(RetryLogger(LogLevel::Routine));
    const TransferConfig& config = transfer_->Behavior().config;
    // The transfer's own keys: a restored transfer keeps those it was started with.
    params_.redirectsStayOnNodes = !transfer_->ParamsUnsafe().publicKeys.empty();
    // Each node of a short list may be explored for free, as many as maxNodeRetries of a long one.
    const std::uint64_t nodes = params_.nodeList ? params_.nodeList->Nodes().size() : 0;
    const std::size_t bound = static_cast<std::size_t>(
        std::max<std::uint64_t>(maximumRetries, std::min(nodes, config.maxNodeRetries)));
    maxUncountedRetries_ = bound == std::numeric_limits<std::size_t>::max() ? bound : bound + 1;
}

void OptimizedRequestChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "OptimizedRequestChunkWork", TransferDescription::IdOnly);
    chunkData_->Describe(tree);
}

WorkStatus OptimizedRequestChunkWork::ExecuteTask() {
    if (!chunkData_->map) {
        return WorkStatus(
            WorkResult::Error,
            TransferErrorData::Create(TransferError::Internal,
                                      "OptimizedRequestChunkWork::ExecuteTask has no shared map"));
    }
    try {
        return RunRequest();
    } catch (const std::bad_alloc&) {
        SetCurrentRequest(nullptr);
        return WorkStatus(
            WorkResult::Error,
            TransferExceptionData::Create(TransferError::OutOfMemory, std::current_exception()));
    } catch (...) {
        SetCurrentRequest(nullptr);
        return WorkStatus(
            WorkResult::Error,
            TransferExceptionData::Create(TransferError::Internal, std::current_exception()));
    }
}

WorkStatus OptimizedRequestChunkWork::RunRequest() {
    if (!transfer_->TakeNodeRequest()) {
        return WorkStatus(
            WorkResult::Error,
            TransferExceptionData::Create(
                TransferError::NodeRequestsExhausted,
                std::make_exception_ptr(std::runtime_error(
                    "the content nodes kept failing: the transfer made the " +
                    std::to_string(transfer_->NodeRequestBudget()) +
                    " requests to them that one run may make for its package"))));
    }
    TransferOptimizer& optimizer = transfer_->Behavior().optimizer;
    params_.RefreshCandidates();
    if (params_.candidates.empty() && params_.nodeList && !params_.nodeList->Nodes().empty()) {
        // Every node is refused. When one was for its TLS, that is told, as at a single node.
        for (const auto& node : params_.nodeList->Nodes()) {
            const std::string cause = node->Stats() ? node->Stats()->TlsRefusal() : std::string();
            if (!cause.empty()) return TlsRefusedStatus(node->Host(), cause);
        }
        // Every node has sent forged bytes: none is left that could send the real ones.
        std::string nodes;
        for (const auto& node : params_.nodeList->Nodes()) {
            nodes += (nodes.empty() ? "" : ", ") + node->Host();
        }
        return WorkStatus(
            WorkResult::Error,
            DigestStatusData::Create(transfer_->ParamsUnsafe().transferId, chunkData_, nodes));
    }
    optimizer.GetNode(params_);
    // Outlives the request: the parameters reference it.
    TransferHttpWriter writer(chunkData_);
    const http::Params httpParams = params_.ToHttpParams(writer);
    std::shared_ptr<http::Request> request =
        transfer_->Behavior().requestFactory.Create(httpParams, transfer_->Session());
    SetCurrentRequest(request);
    chunkData_->Reset();
    // An interrupt that came before the request was stored could not reach it.
    if (Interrupted()) request->Abort();
    const http::Status status = request->GetResponse();
    if (status.state == http::State::WriteFailed && writer.SpaceFailure()) {
        // The volume filled up under the writes: told as the reservation would have told it.
        SetCurrentRequest(nullptr);
        return FileExceptionStatus(writer.SpaceFailure());
    }
    auto statusData = HttpTransferStatusData::Create(params_.selectedNode->Host(), status);
    WorkResult result = HttpTransferStatusData::ToWorkResult(status);
    params_.selectedNode->Stats()->AddRequest(status);
    // A handshake the network cut short is no refusal: the node may be asked again.
    const bool tlsRefused =
        status.state == http::State::TlsFailure && http::IsFinalTlsFailure(status);
    if (tlsRefused) {
        // That node's failure alone: it is asked for nothing more, and the others go on. The
        // retry's log line carries the cause.
        params_.selectedNode->Stats()->RefuseTls(status.errorCause);
        result = WorkResult::RetryableError;
    }
    if (result == WorkResult::Success || result == WorkResult::RetryableError) {
        optimizer.UpdateNode(params_, status);
    }
    // The verification that follows blames this node for what it wrote.
    if (result == WorkResult::Success) chunkData_->sourceNode = params_.selectedNode;
    if (result != WorkResult::Interrupted) params_.CycleCurrentNode();
    // With no node left the refusal ends the transfer at once, as the only node's would.
    if (tlsRefused && params_.candidates.empty()) result = WorkResult::Error;
    if (status.state == http::State::TimedOut && params_.timeoutsCanGrow) {
        params_.retryUncounted = true;
    }
    SetCurrentRequest(nullptr);
    return WorkStatus(result, std::move(statusData));
}

WorkStatus OptimizedRequestChunkWork::TlsRefusedStatus(const std::string& host,
                                                       const std::string& cause) {
    http::Status refused;
    refused.state = http::State::TlsFailure;
    refused.errorSummary = "TLS refused before";
    refused.errorCause = cause;
    return WorkStatus(WorkResult::Error, HttpTransferStatusData::Create(host, refused));
}

void OptimizedRequestChunkWork::SetCurrentRequest(std::shared_ptr<http::Request> request) {
    std::shared_ptr<http::Request> previous;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        previous = std::move(currentRequest_);
        currentRequest_ = std::move(request);
    }
    // The pooled request goes back to its pool outside the lock.
}

void OptimizedRequestChunkWork::InterruptTask() {
    std::shared_ptr<http::Request> request;
    {
        std::lock_guard<std::mutex> lock(requestMutex_);
        request = currentRequest_;
    }
    if (request) request->Abort();
}

bool OptimizedRequestChunkWork::Retry() const {
    // Free retries are bounded as well: each unexplored node of a long list would give one.
    if (params_.retryUncounted && uncountedRetries_ < maxUncountedRetries_) {
        ++uncountedRetries_;
        return true;
    }
    return LimitedRetrySimpleWork::Retry();
}

void OptimizedRequestChunkWork::Reset() {
    LimitedRetrySimpleWork::Reset();
    uncountedRetries_ = 0;
}

}  // namespace qrn
