#pragma once

#include <cstdint>
#include <memory>

#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/works/TransferWork.h"

namespace qrn {

class FileManifest;
class TransferSharedFileData;
class TransferSharedMapData;

// One chunk of a file already on disk: map, prefetch, verify, release.
class MapAndVerifyChunkWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<MapAndVerifyChunkWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const TransferSharedFileData> fileData, std::uint64_t lowerBound,
        std::uint64_t upperBound, std::uint32_t expectedChecksum);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The sequence's reset, then the map is dropped and the counted progress forgotten.
    void Reset() override;

    const std::shared_ptr<TransferSharedMapData>& MapData() const { return mapData; }

protected:
    MapAndVerifyChunkWork(std::shared_ptr<TransferWorkInterface> transfer,
                          std::shared_ptr<TransferSharedMapData> mapData);

private:
    void ConstructChildren();

    const std::shared_ptr<TransferSharedMapData> mapData;
};

// Verifies the chunks of one file, at most maxParallelWorks at once, in chunk order.
class LazyParallelVerifyMultipleChunksWork : public TransferWork, public LazyParallelWork {
public:
    static std::shared_ptr<LazyParallelVerifyMultipleChunksWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const FileManifest> fileManifest,
        std::shared_ptr<TransferSharedFileData> fileData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    std::shared_ptr<Work> ConstructNextChild() override;

protected:
    LazyParallelVerifyMultipleChunksWork(std::shared_ptr<TransferWorkInterface> transfer,
                                         std::shared_ptr<const FileManifest> fileManifest,
                                         std::shared_ptr<TransferSharedFileData> fileData);

private:
    const std::shared_ptr<const FileManifest> fileManifest;
    const std::shared_ptr<TransferSharedFileData> fileData;
};

}  // namespace qrn
