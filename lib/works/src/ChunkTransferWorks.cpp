#include "qrn/works/ChunkTransferWorks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SequentialWriteCache.h"
#include "qrn/file/SharedFile.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/NodeListManifest.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/work/NoOpWork.h"
#include "qrn/works/OptimizedRequestChunkWork.h"
#include "qrn/works/TransferSharedFileData.h"
#include "qrn/works/TransferSharedMapData.h"
#include "qrn/works/VerifyChunkWork.h"

namespace qrn {

namespace {

WorkStatus InternalError(const std::string& message) {
    return WorkStatus(WorkResult::Error,
                      TransferErrorData::Create(TransferError::Internal, message));
}

void DescribeChunkWork(const TransferWork& work, const char* name, const TransferSharedMapData& map,
                       boost::property_tree::ptree& tree) {
    tree.put("name", name);
    work.DescribeTransfer(tree, true);
    map.Describe(tree);
}

// Nodes of the transfer's list less one: each retry may go to another node.
std::size_t RetriesForNodes(const TransferWorkInterface& transfer, std::uint64_t configured) {
    const auto nodes = transfer.Nodes();
    const std::uint64_t count = nodes ? nodes->Nodes().size() : 0;
    return static_cast<std::size_t>(std::max<std::uint64_t>(configured, count > 0 ? count - 1 : 0));
}

}  // namespace

// CreateChunkMapWork

std::shared_ptr<CreateChunkMapWork> CreateChunkMapWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    return std::shared_ptr<CreateChunkMapWork>(
        new CreateChunkMapWork(std::move(transfer), std::move(mapData)));
}

CreateChunkMapWork::CreateChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                                       std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(std::move(transfer)), mapData(std::move(mapData)) {}

void CreateChunkMapWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeChunkWork(*this, "CreateChunkMapWork", *mapData, tree);
}

void CreateChunkMapWork::Reset() {
    SimpleWork::Reset();
    mapData->map.reset();
}

std::uint64_t CreateChunkMapWork::WriteCacheWaitSeconds(std::uint64_t transferThreads,
                                                        std::uint64_t writeCacheDivisor,
                                                        std::uint64_t lowerBound,
                                                        std::uint64_t upperBound) {
    const double threads = transferThreads > 0 ? static_cast<double>(transferThreads - 1) : 0.0;
    const double span = static_cast<double>(upperBound - lowerBound);
    const double divisor = static_cast<double>(writeCacheDivisor);
    const double seconds = std::ceil(threads * span / divisor);
    // A zero divisor or a huge range saturates instead of overflowing.
    if (!(seconds < static_cast<double>(std::numeric_limits<std::uint64_t>::max()))) {
        return std::isnan(seconds) ? 0 : std::numeric_limits<std::uint64_t>::max();
    }
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

WorkStatus CreateChunkMapWork::ExecuteTask() {
    try {
        const std::shared_ptr<file::SharedFile> file = mapData->fileData->file;
        if (!file) return InternalError("CreateChunkMapWork::ExecuteTask has no shared file");
        const TransferConfig& config = transfer->Behavior().config;
        mapData->map = file->CreateWindow(
            mapData->lowerBound, mapData->upperBound,
            WriteCacheWaitSeconds(config.transferThreads, config.writeCacheDivisor,
                                  mapData->lowerBound, mapData->upperBound));
        return WorkStatus(WorkResult::Success);
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

// PrefetchChunkWork

std::shared_ptr<PrefetchChunkWork> PrefetchChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    return std::shared_ptr<PrefetchChunkWork>(
        new PrefetchChunkWork(std::move(transfer), std::move(mapData)));
}

PrefetchChunkWork::PrefetchChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                     std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(std::move(transfer)), mapData(std::move(mapData)) {}

void PrefetchChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeChunkWork(*this, "PrefetchChunkWork", *mapData, tree);
}

WorkStatus PrefetchChunkWork::ExecuteTask() {
    try {
        if (!mapData->map) return InternalError("PrefetchChunkWork::ExecuteTask has no shared map");
        mapData->map->Fetch();
        return WorkStatus(WorkResult::Success);
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

// ReleaseChunkMapWork

std::shared_ptr<ReleaseChunkMapWork> ReleaseChunkMapWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    return std::shared_ptr<ReleaseChunkMapWork>(
        new ReleaseChunkMapWork(std::move(transfer), std::move(mapData)));
}

ReleaseChunkMapWork::ReleaseChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                                         std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(std::move(transfer)), mapData(std::move(mapData)) {}

void ReleaseChunkMapWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeChunkWork(*this, "ReleaseChunkMapWork", *mapData, tree);
}

WorkStatus ReleaseChunkMapWork::ExecuteTask() {
    if (!mapData->map) return InternalError("ReleaseChunkMapWork::ExecuteTask has no shared map");
    try {
        if (!transfer->ParamsUnsafe().preallocate) mapData->map->Flush();
        mapData->map.reset();
        return WorkStatus(WorkResult::Success);
    } catch (...) {
        WorkStatus status = FileExceptionStatus(std::current_exception());
        // A retryable failure keeps the map, so that the retry flushes it again.
        if (status.result != WorkResult::RetryableError) mapData->map.reset();
        return status;
    }
}

// RetryableTransferChunkWork

std::shared_ptr<RetryableTransferChunkWork> RetryableTransferChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<TransferSharedMapData> mapData,
    std::size_t maximumRetries) {
    std::shared_ptr<RetryableTransferChunkWork> work(
        new RetryableTransferChunkWork(std::move(transfer), std::move(mapData), maximumRetries));
    work->ConstructChildren();
    return work;
}

RetryableTransferChunkWork::RetryableTransferChunkWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<TransferSharedMapData> mapData,
    std::size_t maximumRetries)
    : TransferWork(transfer),
      LimitedRetrySequentialWork(CompletionLogger(*transfer, false), maximumRetries, 2),
      mapData(std::move(mapData)) {}

void RetryableTransferChunkWork::ConstructChildren() {
    AddWorkToSequence(OptimizedRequestChunkWork::Create(
        transfer, mapData,
        RetriesForNodes(*transfer, transfer->Behavior().config.chunkRequestRetries)));
    AddWorkToSequence(VerifyChunkWork::Create(transfer, mapData));
}

void RetryableTransferChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeChunkWork(*this, "RetryableTransferChunkWork", *mapData, tree);
}

// ConditionalTransferChunkWork

std::shared_ptr<ConditionalTransferChunkWork> ConditionalTransferChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    std::shared_ptr<ConditionalTransferChunkWork> work(
        new ConditionalTransferChunkWork(std::move(transfer), std::move(mapData)));
    work->ConstructChildren();
    return work;
}

ConditionalTransferChunkWork::ConditionalTransferChunkWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(transfer),
      ConditionalWork(CompletionLogger(*transfer, false)),
      mapData(std::move(mapData)) {}

void ConditionalTransferChunkWork::ConstructChildren() {
    SetIfConditionWork(VerifyChunkWork::Create(transfer, mapData));
    SetThenStatementWork(NoOpWork::Create(CompletionLogger(*transfer, false)));
    SetElseStatementWork(RetryableTransferChunkWork::Create(
        transfer, mapData, RetriesForNodes(*transfer, transfer->Behavior().config.chunkRetries)));
}

void ConditionalTransferChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeChunkWork(*this, "ConditionalTransferChunkWork", *mapData, tree);
}

// TransferSingleChunkWork

std::shared_ptr<TransferSingleChunkWork> TransferSingleChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
    std::uint64_t upperBound, std::uint32_t expectedChecksum) {
    auto mapData = TransferSharedMapData::Create(std::move(fileData), lowerBound, upperBound,
                                                 expectedChecksum, transfer->Progress());
    std::shared_ptr<TransferSingleChunkWork> work(
        new TransferSingleChunkWork(std::move(transfer), std::move(mapData)));
    work->ConstructChildren();
    return work;
}

TransferSingleChunkWork::TransferSingleChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                                 std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(transfer),
      SequentialWork(CompletionLogger(*transfer, false), 4),
      mapData(std::move(mapData)) {}

void TransferSingleChunkWork::ConstructChildren() {
    AddWorkToSequence(CreateChunkMapWork::Create(transfer, mapData));
    AddWorkToSequence(PrefetchChunkWork::Create(transfer, mapData));
    AddWorkToSequence(ConditionalTransferChunkWork::Create(transfer, mapData));
    AddWorkToSequence(ReleaseChunkMapWork::Create(transfer, mapData));
}

void TransferSingleChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeChunkWork(*this, "TransferSingleChunkWork", *mapData, tree);
}

void TransferSingleChunkWork::Reset() {
    SequentialWork::Reset();
    mapData->map.reset();
    mapData->fileProgressBytes = 0;
    mapData->ForgetWrites();
}

void TransferSingleChunkWork::CloseMap() { mapData->map.reset(); }

// LazyParallelTransferMultipleChunksWork

std::shared_ptr<LazyParallelTransferMultipleChunksWork>
LazyParallelTransferMultipleChunksWork::Create(std::shared_ptr<TransferWorkInterface> transfer,
                                               std::shared_ptr<const FileManifest> fileManifest,
                                               std::shared_ptr<TransferSharedFileData> fileData) {
    return std::shared_ptr<LazyParallelTransferMultipleChunksWork>(
        new LazyParallelTransferMultipleChunksWork(std::move(transfer), std::move(fileManifest),
                                                   std::move(fileData)));
}

LazyParallelTransferMultipleChunksWork::LazyParallelTransferMultipleChunksWork(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest,
    std::shared_ptr<TransferSharedFileData> fileData)
    : TransferWork(transfer),
      LazyParallelWork(CompletionLogger(*transfer, false),
                       static_cast<std::size_t>(transfer->Behavior().config.maxParallelWorks)),
      fileManifest(std::move(fileManifest)),
      fileData(std::move(fileData)) {
    if (!this->fileManifest || !this->fileData) {
        throw std::invalid_argument(
            "LazyParallelTransferMultipleChunksWork needs a file manifest and a file record");
    }
}

void LazyParallelTransferMultipleChunksWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "LazyParallelTransferMultipleChunksWork");
    DescribeTransfer(tree, true);
    fileData->Describe(tree);
}

std::shared_ptr<Work> LazyParallelTransferMultipleChunksWork::ConstructNextChild() {
    const auto chunk = ChunkOfFile(*fileManifest, Constructed());
    if (!chunk) return nullptr;
    auto work = TransferSingleChunkWork::Create(transfer, fileData, chunk->lowerBound,
                                                chunk->upperBound, chunk->checksum);
    chunkWorks.push_back(work);
    return work;
}

void LazyParallelTransferMultipleChunksWork::CloseAllMaps() {
    Lock lock(Mutex());
    for (const auto& weak : chunkWorks) {
        if (auto work = weak.lock()) work->CloseMap();
    }
}

}  // namespace qrn
