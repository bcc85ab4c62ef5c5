#include "qrn/works/OptimizedRequestChunkWork.h"

#include <new>

#include <boost/property_tree/ptree.hpp>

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
#include "qrn/works/HttpTransferStatusData.h"
#include "qrn/works/TransferSharedMapData.h"

namespace qrn {

TransferHttpWriter::TransferHttpWriter(std::shared_ptr<TransferSharedMapData> chunkData)
    : http::BoundedDataWriter(chunkData->map), chunkData(std::move(chunkData)) {}

http::Status TransferHttpWriter::Write(const void* bytes, std::size_t count) {
    const http::Status status = http::BoundedDataWriter::Write(bytes, count);
    if (status.bytesWritten > 0) {
        chunkData->RecordWrite(bytes, status.bytesWritten);
        chunkData->fileProgressBytes += status.bytesWritten;
        chunkData->progressUpdater->AddProgress(status.bytesWritten);
        chunkData->progressUpdater->AddTransferred(status.bytesWritten);
    }
    return status;
}

std::shared_ptr<OptimizedRequestChunkWork> OptimizedRequestChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> chunkData, std::size_t maximumRetries) {
    return std::shared_ptr<OptimizedRequestChunkWork>(
        new OptimizedRequestChunkWork(std::move(transfer), std::move(chunkData), maximumRetries));
}

OptimizedRequestChunkWork::OptimizedRequestChunkWork(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> chunkData, std::size_t maximumRetries)
    : TransferWork(transfer),
      LimitedRetrySimpleWork(maximumRetries),
      chunkData(chunkData),
      params(transfer->Nodes(), transfer->ParamsUnsafe(), chunkData,
             transfer->Behavior().config.urlScheme) {
    AddCompleteCallback(CompletionLogger(*transfer, false));
    AddRetryCallback(RetryLogger(*transfer, false));
}

void OptimizedRequestChunkWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "OptimizedRequestChunkWork");
    DescribeTransfer(tree, true);
    chunkData->Describe(tree);
}

WorkStatus OptimizedRequestChunkWork::ExecuteTask() {
    if (!chunkData->map) {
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
    TransferOptimizer& optimizer = transfer->Behavior().optimizer;
    optimizer.GetNode(params);
    // Outlives the request: the parameters reference it.
    TransferHttpWriter writer(chunkData);
    const http::Params httpParams = params.ToHttpParams(writer);
    std::shared_ptr<http::Request> request =
        transfer->Behavior().requestFactory.Create(httpParams, transfer->Session());
    SetCurrentRequest(request);
    chunkData->Reset();
    // An interrupt that came before the request was stored could not reach it.
    if (Interrupted()) request->Abort();
    const http::Status status = request->GetResponse();
    if (status.state == http::State::WriteFailed && writer.SpaceFailure()) {
        // The volume filled up under the writes: told as the reservation would have told it.
        SetCurrentRequest(nullptr);
        return FileExceptionStatus(writer.SpaceFailure());
    }
    auto statusData = HttpTransferStatusData::Create(params.selectedNode->Host(), status);
    const WorkResult result = HttpTransferStatusData::ToWorkResult(status.state);
    params.selectedNode->Stats()->AddRequest(status);
    if (result == WorkResult::Success || result == WorkResult::RetryableError) {
        optimizer.UpdateNode(params, status);
    }
    if (result != WorkResult::Interrupted) params.CycleCurrentNode();
    if (status.state == http::State::TimedOut && params.timeoutsCanGrow) {
        params.retryUncounted = true;
    }
    SetCurrentRequest(nullptr);
    return WorkStatus(result, std::move(statusData));
}

void OptimizedRequestChunkWork::SetCurrentRequest(std::shared_ptr<http::Request> request) {
    std::shared_ptr<http::Request> previous;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        previous = std::move(currentRequest);
        currentRequest = std::move(request);
    }
    // The pooled request goes back to its pool outside the lock.
}

void OptimizedRequestChunkWork::InterruptTask() {
    std::shared_ptr<http::Request> request;
    {
        std::lock_guard<std::mutex> lock(requestMutex);
        request = currentRequest;
    }
    if (request) request->Abort();
}

bool OptimizedRequestChunkWork::Retry() const {
    if (params.retryUncounted) return true;
    return LimitedRetrySimpleWork::Retry();
}

}  // namespace qrn
