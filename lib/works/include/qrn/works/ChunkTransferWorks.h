#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "qrn/work/ConditionalWork.h"
#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/LimitedRetrySequentialWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/SimpleWork.h"
#include "qrn/works/TransferWork.h"

namespace qrn {

class FileManifest;
class TransferSharedFileData;
class TransferSharedMapData;

// Maps the chunk's range of the open file, or gives it a sequential write cache when the range
// reaches beyond the current end of the file.
class CreateChunkMapWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<CreateChunkMapWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The simple reset, then the map is dropped.
    void Reset() override;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

    // Seconds a write cache of [lowerBound, upperBound] waits for its predecessors when flushed:
    // the time the other parallel chunks could take at the assumed rate. Thread-safe.
    static std::uint64_t WriteCacheWaitSeconds(std::uint64_t transferThreads,
                                               std::uint64_t writeCacheDivisor,
                                               std::uint64_t lowerBound, std::uint64_t upperBound);

protected:
    CreateChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                       std::shared_ptr<TransferSharedMapData> mapData);

private:
    const std::shared_ptr<TransferSharedMapData> mapData;
};

// Pre-faults the chunk's map, or loads the existing bytes into its write cache.
class PrefetchChunkWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<PrefetchChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    PrefetchChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                      std::shared_ptr<TransferSharedMapData> mapData);

private:
    const std::shared_ptr<TransferSharedMapData> mapData;
};

// Flushes the chunk's map when files are not preallocated, then drops it.
class ReleaseChunkMapWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<ReleaseChunkMapWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedMapData> mapData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    ReleaseChunkMapWork(std::shared_ptr<TransferWorkInterface> transfer,
                        std::shared_ptr<TransferSharedMapData> mapData);

private:
    const std::shared_ptr<TransferSharedMapData> mapData;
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
    RetryableTransferChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                               std::shared_ptr<TransferSharedMapData> mapData,
                               std::size_t maximumRetries);

private:
    void ConstructChildren();

    const std::shared_ptr<TransferSharedMapData> mapData;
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
    ConditionalTransferChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                                 std::shared_ptr<TransferSharedMapData> mapData);

private:
    void ConstructChildren();

    const std::shared_ptr<TransferSharedMapData> mapData;
};

// One chunk: map, prefetch, download unless it verifies, release.
class TransferSingleChunkWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<TransferSingleChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
        std::uint64_t upperBound, std::uint32_t expectedChecksum);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The sequence's reset, then the map is dropped and the counted progress forgotten (the
    // counters were settled by whoever reset the transfer).
    void Reset() override;
    // Drops the chunk's map: unmaps it, or discards a write cache unflushed. Not synchronised
    // with the chunk's works; only for the tree's destruction.
    void CloseMap();

    const std::shared_ptr<TransferSharedMapData>& MapData() const { return mapData; }

protected:
    TransferSingleChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                            std::shared_ptr<TransferSharedMapData> mapData);

private:
    void ConstructChildren();

    const std::shared_ptr<TransferSharedMapData> mapData;
};

// The chunks of one file, at most maxParallelWorks at once, built in chunk order.
class LazyParallelTransferMultipleChunksWork : public TransferWork, public LazyParallelWork {
public:
    static std::shared_ptr<LazyParallelTransferMultipleChunksWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const FileManifest> fileManifest,
        std::shared_ptr<TransferSharedFileData> fileData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    std::shared_ptr<Work> ConstructNextChild() override;
    // Closes the map of every chunk work still alive. Thread-safe; for the tree's destruction.
    void CloseAllMaps();

protected:
    LazyParallelTransferMultipleChunksWork(std::shared_ptr<TransferWorkInterface> transfer,
                                           std::shared_ptr<const FileManifest> fileManifest,
                                           std::shared_ptr<TransferSharedFileData> fileData);

private:
    const std::shared_ptr<const FileManifest> fileManifest;
    const std::shared_ptr<TransferSharedFileData> fileData;
    // Every chunk work built; guarded by the composite's mutex.
    std::vector<std::weak_ptr<TransferSingleChunkWork>> chunkWorks;
};

}  // namespace qrn
