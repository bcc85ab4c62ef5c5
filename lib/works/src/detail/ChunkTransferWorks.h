#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qrn/work/ConditionalWork.h"
#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/LimitedRetrySequentialWork.h"
#include "qrn/work/SequentialWork.h"

#include "detail/TransferStepWork.h"
#include "detail/TransferWork.h"
#include "detail/WorkTrees.h"

namespace qrn {

class FileManifest;
class TransferSharedFileData;
class TransferSharedMapData;
struct ChunkSpan;

// A step of one chunk's sequence: a step on the chunk's record, reported to no logger. Describes
// itself by its name, the transfer identifier and the record.
class ChunkStepWork : public TransferStepWork {
protected:
    ChunkStepWork(std::shared_ptr<TransferWorkInterface> transfer,
                  std::shared_ptr<TransferSharedMapData> mapData, const char* name);
    void DescribeMore(boost::property_tree::ptree& tree) const override;

    const std::shared_ptr<TransferSharedMapData> mapData_;
};

// Maps the chunk's range of the open file, or gives it a sequential write cache when the range
// reaches beyond the current end of the file.
class CreateChunkMapWork : public ChunkStepWork {
public:
    static std::shared_ptr<CreateChunkMapWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    // The simple reset, then the map is dropped.
    void Reset() override;
    WorkStatus ExecuteTask() override;

    // Seconds a write cache of [lowerBound, upperBound] waits for its predecessors when flushed:
    // the time the other parallel chunks could take at the assumed rate. Thread-safe.
    static std::uint64_t WriteCacheWaitSeconds(std::uint64_t transferThreads,
                                               std::uint64_t writeCacheDivisor,
                                               std::uint64_t lowerBound, std::uint64_t upperBound);

protected:
    friend struct detail::WorkAccess;
    CreateChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                       std::shared_ptr<TransferSharedMapData> mapData);
};

// Pre-faults the chunk's map, or loads the existing bytes into its write cache.
class PrefetchChunkWork : public ChunkStepWork {
public:
    static std::shared_ptr<PrefetchChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    WorkStatus ExecuteTask() override;

protected:
    friend struct detail::WorkAccess;
    PrefetchChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                      std::shared_ptr<TransferSharedMapData> mapData);
};

// Flushes the chunk's map when files are not preallocated, then drops it.
class ReleaseChunkMapWork : public ChunkStepWork {
public:
    static std::shared_ptr<ReleaseChunkMapWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    WorkStatus ExecuteTask() override;

protected:
    friend struct detail::WorkAccess;
    ReleaseChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                        std::shared_ptr<TransferSharedMapData> mapData);
};

// Downloads the chunk and verifies it, starting again from the download when the check fails.
class RetryableTransferChunkWork : public TransferWork, public LimitedRetrySequentialWork {
public:
    static std::shared_ptr<RetryableTransferChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData, std::size_t maximumRetries);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    friend struct detail::WorkAccess;
    RetryableTransferChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                               std::shared_ptr<TransferSharedMapData> mapData,
                               std::size_t maximumRetries, std::size_t reserve);

private:
    const std::shared_ptr<TransferSharedMapData> mapData_;
};

// Skips the download when the bytes on disk already verify.
class ConditionalTransferChunkWork : public TransferWork, public ConditionalWork {
public:
    static std::shared_ptr<ConditionalTransferChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    friend struct detail::WorkAccess;
    ConditionalTransferChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                 std::shared_ptr<TransferSharedMapData> mapData);

private:
    const std::shared_ptr<TransferSharedMapData> mapData_;
};

// One chunk: map, prefetch, the tree's check of the chunk (download unless it verifies, or
// verify only), release.
template <class Tree>
class SingleChunkWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<SingleChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const TransferSharedFileData> fileData, const ChunkSpan& chunk);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The sequence's reset, then the map is dropped and the counted progress forgotten (the
    // counters were settled by whoever reset the transfer), as are the writes of the download.
    void Reset() override;
    // Drops the chunk's map: unmaps it, or discards a write cache unflushed. Not synchronised
    // with the chunk's works; only for the tree's destruction.
    void CloseMap();

    const std::shared_ptr<TransferSharedMapData>& MapData() const { return mapData_; }

protected:
    friend struct detail::WorkAccess;
    SingleChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                    std::shared_ptr<TransferSharedMapData> mapData, std::size_t reserve);

private:
    const std::shared_ptr<TransferSharedMapData> mapData_;
};

// The chunks of one file, at most maxParallelWorks at once, built in chunk order.
template <class Tree>
class LazyParallelChunksWork : public TransferWork, public LazyParallelWork {
public:
    static std::shared_ptr<LazyParallelChunksWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const FileManifest> fileManifest,
        std::shared_ptr<TransferSharedFileData> fileData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    std::shared_ptr<Work> ConstructNextChild() override;
    // Closes the map of every chunk work still alive (none are kept by a tree that does not
    // change files). Thread-safe; for the tree's destruction.
    void CloseAllMaps();

protected:
    friend struct detail::WorkAccess;
    LazyParallelChunksWork(std::shared_ptr<TransferWorkInterface> transfer,
                           std::shared_ptr<const FileManifest> fileManifest,
                           std::shared_ptr<TransferSharedFileData> fileData);

private:
    const std::shared_ptr<const FileManifest> fileManifest_;
    const std::shared_ptr<TransferSharedFileData> fileData_;
    // Every chunk work built, when the tree changes files; guarded by the composite's mutex.
    std::vector<std::weak_ptr<SingleChunkWork<Tree>>> chunkWorks_;
};

// The download tree's chunk works.
using TransferSingleChunkWork = SingleChunkWork<DownloadTree>;
using LazyParallelTransferMultipleChunksWork = LazyParallelChunksWork<DownloadTree>;
// The verify tree's: one chunk of a file already on disk is mapped, prefetched, verified and
// released.
using MapAndVerifyChunkWork = SingleChunkWork<VerifyTree>;
using LazyParallelVerifyMultipleChunksWork = LazyParallelChunksWork<VerifyTree>;

}  // namespace qrn
