/*
 * Builds and runs the works that bring the chunks of a file to disk or check them there.
 * LazyParallelChunksWork builds one SingleChunkWork per chunk on demand, and each of those runs
 * its steps in a fixed order: create the window, prefetch it, check or transfer the bytes, release
 * it. The steps share one TransferSharedMapData record: the first fills its map, and prefetch and
 * release fail with an internal error when the map is empty. The Tree parameter chooses between
 * download and verification. ConditionalTransferChunkWork verifies what is on disk first and
 * requests the chunk only when that fails.
 */
#include "detail/ChunkTransferWorks.h"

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

#include "detail/MakeWork.h"
#include "detail/OptimizedRequestChunkWork.h"
#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"
#include "detail/VerifyChunkWork.h"

namespace qrn {

namespace {

// Reports a missing shared object as Error rather than RetryableError: running the same step again
// would still find it missing.
WorkStatus InternalError(const std::string& message) {
    return WorkStatus(WorkResult::Error,
                      TransferErrorData::Create(TransferError::Internal, message));
}

// Nodes of the transfer's list less one: each retry may go to another node. A long list adds
// no more than maxNodeRetries, so that it cannot multiply the requests of a chunk.
std::size_t RetriesForNodes(const TransferWorkInterface& transfer, std::uint64_t configured) {
    // With configured = 3 and maxNodeRetries = 10, a list of 6 nodes gives 5 retries, 2 nodes or
    // no list give 3, and 50 nodes stop at 10.
    const auto nodes = transfer.Nodes();
    const std::uint64_t count = nodes ? nodes->Nodes().size() : 0;
    // The cap is never below the configured number, so a small maxNodeRetries limits only what the
    // node list adds: configured = 12 with a maximum of 10 still gives 12.
    const std::uint64_t cap = std::max(configured, transfer.Behavior().config.maxNodeRetries);
    // Testing count > 0 first keeps count - 1 from wrapping to a huge unsigned value when there
    // are no nodes.
    return static_cast<std::size_t>(
        std::min(cap, std::max<std::uint64_t>(configured, count > 0 ? count - 1 : 0)));
}

}  // namespace

// ChunkStepWork

ChunkStepWork::ChunkStepWork(std::shared_ptr<TransferWorkInterface> transfer,
                             std::shared_ptr<TransferSharedMapData> mapData, const char* name)
    : TransferStepWork(std::move(transfer), name), mapData_(std::move(mapData)) {}

void ChunkStepWork::DescribeMore(boost::property_tree::ptree& tree) const {
    mapData_->Describe(tree);
}

// CreateChunkMapWork

std::shared_ptr<CreateChunkMapWork> CreateChunkMapWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    return detail::MakeWork<CreateChunkMapWork>(std::move(transfer), std::move(mapData));
}

CreateChunkMapWork::CreateChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                                       std::shared_ptr<TransferSharedMapData> mapData)
    : ChunkStepWork(std::move(transfer), std::move(mapData), "CreateChunkMapWork") {}

void CreateChunkMapWork::Reset() {
    SimpleWork::Reset();
    // The next ExecuteTask creates a new window, so nothing of the old one carries over into a
    // rerun.
    mapData_->map.reset();
}

// Computes (threads - 1) * span / divisor, rounded up. With 5 threads, a divisor of 1000 and the
// range 0 to 2500 that is 4 * 2500 / 1000 = 10 seconds; a single thread has nobody to wait for and
// gives 0. The subtraction of the bounds is unsigned, so lowerBound must not exceed upperBound.
std::uint64_t CreateChunkMapWork::WriteCacheWaitSeconds(std::uint64_t transferThreads,
                                                        std::uint64_t writeCacheDivisor,
                                                        std::uint64_t lowerBound,
                                                        std::uint64_t upperBound) {
    const double threads = transferThreads > 0 ? static_cast<double>(transferThreads - 1) : 0.0;
    const double span = static_cast<double>(upperBound - lowerBound);
    const double divisor = static_cast<double>(writeCacheDivisor);
    // Floating point keeps the product from wrapping and turns a zero divisor into infinity or NaN
    // instead of an integer division by zero.
    const double seconds = std::ceil(threads * span / divisor);
    // A zero divisor or a huge range saturates instead of overflowing.
    if (!(seconds < static_cast<double>(std::numeric_limits<std::uint64_t>::max()))) {
        // The negated comparison above also lets NaN in here. NaN comes from 0 / 0, that is a zero
        // divisor with one thread or an empty span, and means no wait; infinity becomes the
        // largest value.
        return std::isnan(seconds) ? 0 : std::numeric_limits<std::uint64_t>::max();
    }
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

WorkStatus CreateChunkMapWork::ExecuteTask() {
    return RunFileStep([this] {
        TransferSharedMapData& chunk = *mapData_;
        // The local reference keeps the file object alive while the window is being created. The
        // file must have been opened and stored in the record before this step runs.
        const std::shared_ptr<file::SharedFile> file = chunk.fileData->file;
        if (!file) return InternalError("CreateChunkMapWork::ExecuteTask has no shared file");
        const TransferConfig& config = transfer_->Behavior().config;
        // Assigning replaces any window left by an earlier attempt, so the chunk holds one at
        // most. The wait matters only for a write cache, whose flush may have to let earlier
        // chunks go first.
        chunk.map = file->CreateWindow(
            chunk.lowerBound, chunk.upperBound,
            WriteCacheWaitSeconds(config.transferThreads, config.writeCacheDivisor,
                                  chunk.lowerBound, chunk.upperBound));
        return WorkStatus(WorkResult::Success);
    });
}

// PrefetchChunkWork

std::shared_ptr<PrefetchChunkWork> PrefetchChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    return detail::MakeWork<PrefetchChunkWork>(std::move(transfer), std::move(mapData));
}

PrefetchChunkWork::PrefetchChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                     std::shared_ptr<TransferSharedMapData> mapData)
    : ChunkStepWork(std::move(transfer), std::move(mapData), "PrefetchChunkWork") {}

WorkStatus PrefetchChunkWork::ExecuteTask() {
    return RunFileStep([this] {
        if (!mapData_->map)
            return InternalError("PrefetchChunkWork::ExecuteTask has no shared map");
        // Runs before the bytes are checked, so that the check finds them already loaded.
        mapData_->map->Fetch();
        return WorkStatus(WorkResult::Success);
    });
}

// ReleaseChunkMapWork

std::shared_ptr<ReleaseChunkMapWork> ReleaseChunkMapWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    return detail::MakeWork<ReleaseChunkMapWork>(std::move(transfer), std::move(mapData));
}

ReleaseChunkMapWork::ReleaseChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                                         std::shared_ptr<TransferSharedMapData> mapData)
    : ChunkStepWork(std::move(transfer), std::move(mapData), "ReleaseChunkMapWork") {}

// Success drops the window inside the step. A failing Flush leaves the step before its reset, so
// the window is still there afterwards and the kind of failure decides whether it is kept or
// dropped.
WorkStatus ReleaseChunkMapWork::ExecuteTask() {
    if (!mapData_->map) return InternalError("ReleaseChunkMapWork::ExecuteTask has no shared map");
    const WorkStatus status = RunFileStep([this] {
        // Flush has to come before the reset, because dropping a write cache discards the bytes it
        // has not written yet.
        if (!transfer_->ParamsUnsafe().preallocate) mapData_->map->Flush();
        mapData_->map.reset();
        return WorkStatus(WorkResult::Success);
    });
    // A retryable failure keeps the map, so that the retry flushes it again.
    if (status.result == WorkResult::Error) mapData_->map.reset();
    return status;
}

// RetryableTransferChunkWork

std::shared_ptr<RetryableTransferChunkWork> RetryableTransferChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<TransferSharedMapData> mapData,
    std::size_t maximumRetries) {
    // The steps copy transfer and mapData, so they must be built before both are moved into the
    // composite. Two limits nest here: chunkRequestRetries bounds the request step, while
    // maximumRetries bounds the rounds of request and check together.
    detail::WorkList steps{
        OptimizedRequestChunkWork::Create(
            transfer, mapData,
            RetriesForNodes(*transfer, transfer->Behavior().config.chunkRequestRetries)),
        VerifyChunkWork::Create(transfer, mapData)};
    return detail::MakeComposite<RetryableTransferChunkWork>(std::move(steps), std::move(transfer),
                                                             std::move(mapData), maximumRetries);
}

RetryableTransferChunkWork::RetryableTransferChunkWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<TransferSharedMapData> mapData,
    std::size_t maximumRetries, std::size_t reserve)
    : TransferWork(std::move(transfer)),
      LimitedRetrySequentialWork(CompletionLogger(LogLevel::Routine), maximumRetries, reserve),
      mapData_(std::move(mapData)) {}

void RetryableTransferChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "RetryableTransferChunkWork", TransferDescription::IdOnly);
    mapData_->Describe(tree);
}

// ConditionalTransferChunkWork

std::shared_ptr<ConditionalTransferChunkWork> ConditionalTransferChunkWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedMapData> mapData) {
    // Both pointers are copied rather than moved, since the works created below need them too.
    auto work = detail::MakeWork<ConditionalTransferChunkWork>(transfer, mapData);
    work->SetIfConditionWork(VerifyChunkWork::Create(transfer, mapData));
    // Bytes that verify leave nothing to do, but the branch still gets a work of its own that
    // completes and is logged.
    work->SetThenStatementWork(NoOpWork::Create(CompletionLogger(*transfer, LogLevel::Routine)));
    // A failed first check is not final: this branch requests the chunk and then verifies it again
    // itself.
    work->SetElseStatementWork(RetryableTransferChunkWork::Create(
        transfer, mapData, RetriesForNodes(*transfer, transfer->Behavior().config.chunkRetries)));
    return work;
}

ConditionalTransferChunkWork::ConditionalTransferChunkWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<TransferSharedMapData> mapData)
    : TransferWork(std::move(transfer)),
      ConditionalWork(CompletionLogger(LogLevel::Routine)),
      mapData_(std::move(mapData)) {}

void ConditionalTransferChunkWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "ConditionalTransferChunkWork", TransferDescription::IdOnly);
    mapData_->Describe(tree);
}

// SingleChunkWork

template <class Tree>
std::shared_ptr<SingleChunkWork<Tree>> SingleChunkWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const TransferSharedFileData> fileData, const ChunkSpan& chunk) {
    // Every step receives this same record, which is how the window made by the first reaches the
    // others.
    auto mapData =
        TransferSharedMapData::Create(std::move(fileData), chunk.lowerBound, chunk.upperBound,
                                      chunk.checksum, transfer->Progress(), chunk.digest);
    mapData->chunkIndex = chunk.index;
    // The order is binding: prefetch and release need the window, and releasing it before the
    // check would leave the check without its bytes. The list also has to be complete before
    // transfer and mapData are moved away below.
    detail::WorkList steps{CreateChunkMapWork::Create(transfer, mapData),
                           PrefetchChunkWork::Create(transfer, mapData),
                           Tree::ChunkCheck::Create(transfer, mapData),
                           ReleaseChunkMapWork::Create(transfer, mapData)};
    return detail::MakeComposite<SingleChunkWork>(std::move(steps), std::move(transfer),
                                                  std::move(mapData));
}

template <class Tree>
SingleChunkWork<Tree>::SingleChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                       std::shared_ptr<TransferSharedMapData> mapData,
                                       std::size_t reserve)
    : TransferWork(std::move(transfer)),
      SequentialWork(CompletionLogger(LogLevel::Routine), reserve),
      mapData_(std::move(mapData)) {}

template <class Tree>
void SingleChunkWork<Tree>::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, Tree::kSingleChunkName, TransferDescription::IdOnly);
    mapData_->Describe(tree);
}

template <class Tree>
void SingleChunkWork<Tree>::Reset() {
    SequentialWork::Reset();
    mapData_->map.reset();
    // Only the chunk's own count is cleared; totals kept elsewhere are not corrected here.
    mapData_->fileProgressBytes = 0;
    // Only a download records writes; for a verification there is nothing to forget.
    mapData_->ForgetWrites();
}

template <class Tree>
void SingleChunkWork<Tree>::CloseMap() {
    // Takes no lock and flushes nothing, so a step still using the window would lose it in the
    // middle of its work.
    mapData_->map.reset();
}

// LazyParallelChunksWork

template <class Tree>
std::shared_ptr<LazyParallelChunksWork<Tree>> LazyParallelChunksWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return detail::MakeWork<LazyParallelChunksWork>(std::move(transfer), std::move(fileManifest),
                                                    std::move(fileData));
}

// TransferWork has to be the earlier base: the parallel limit is read through its transfer_
// member, as the parameter has already been moved from by then.
template <class Tree>
LazyParallelChunksWork<Tree>::LazyParallelChunksWork(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest,
    std::shared_ptr<TransferSharedFileData> fileData)
    : TransferWork(std::move(transfer)),
      LazyParallelWork(CompletionLogger(LogLevel::Routine),
                       static_cast<std::size_t>(transfer_->Behavior().config.maxParallelWorks)),
      fileManifest_(std::move(fileManifest)),
      fileData_(std::move(fileData)) {
    // Tests the members, not the parameters: those were emptied by the moves above and would look
    // null for valid arguments too.
    if (!fileManifest_ || !fileData_) {
        throw std::invalid_argument(std::string(Tree::kChunkSetName) +
                                    " needs a file manifest and a file record");
    }
}

template <class Tree>
void LazyParallelChunksWork<Tree>::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, Tree::kChunkSetName, TransferDescription::IdOnly);
    fileData_->Describe(tree);
}

template <class Tree>
std::shared_ptr<Work> LazyParallelChunksWork<Tree>::ConstructNextChild() {
    // Constructed() serves as the index of the next chunk, so chunks come in file order. An index
    // without a chunk yields null, which ends the series; a file with no chunks ends at once.
    const auto chunk = ChunkOfFile(*fileManifest_, Constructed());
    if (!chunk) return nullptr;
    auto work = SingleChunkWork<Tree>::Create(transfer_, fileData_, *chunk);
    // Weak references, so that the list does not keep finished chunks and their windows alive. No
    // lock is taken here: the caller must already hold the mutex that CloseAllMaps locks.
    if constexpr (Tree::kChangesFiles) chunkWorks_.push_back(work);
    return work;
}

template <class Tree>
void LazyParallelChunksWork<Tree>::CloseAllMaps() {
    // Keeps the list from growing during the walk, but does not stop chunks that are running. For
    // a tree that does not change files the list is empty and nothing happens.
    Lock lock(Mutex());
    for (const auto& weak : chunkWorks_) {
        // Locking the weak reference keeps the work alive during the call; works already destroyed
        // are skipped.
        if (auto work = weak.lock()) work->CloseMap();
    }
}

// The template bodies are in this source file, so other sources can link only against the trees
// instantiated here; a new tree needs its own pair of lines.
template class SingleChunkWork<DownloadTree>;
template class SingleChunkWork<VerifyTree>;
template class LazyParallelChunksWork<DownloadTree>;
template class LazyParallelChunksWork<VerifyTree>;

}  // namespace qrn
