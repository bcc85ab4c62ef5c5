#pragma once

#include <memory>
#include <vector>

namespace qrn {

class ConditionalTransferChunkWork;
class FileManifest;
class OpenAndAllocateFileWork;
class OpenExistingFileWork;
class PackageManifest;
class TransferMultipleFilesWork;
class VerifyChunkWork;
template <class Tree>
class LazyParallelFilesWork;

using FileList = std::vector<std::shared_ptr<const FileManifest>>;

// The download tree and the verify tree are one set of composites: templates over one of the two
// types below, which say all that the trees do differently. The verify tree mirrors the download
// over a package already on disk: it opens files instead of creating them and verifies chunks
// instead of downloading them.

struct DownloadTree {
    // Names of the composites, for Describe.
    static constexpr const char* kRootName = "TransferPackageWork";
    static constexpr const char* kInitializeName = "InitializeTransferWork";
    static constexpr const char* kConstructName = "ConstructTransferFromPackageWork";
    static constexpr const char* kFileSetName = "LazyParallelTransferMultipleFilesWork";
    static constexpr const char* kSingleFileName = "TransferSingleFileWork";
    static constexpr const char* kChunkSetName = "LazyParallelTransferMultipleChunksWork";
    static constexpr const char* kSingleChunkName = "TransferSingleChunkWork";

    // The file layer put into the deferred work once the package is known: the preallocation
    // check, the run file alone, then the file set.
    using FileLayer = TransferMultipleFilesWork;
    // Files are created, or reused and resized, at their final size.
    using OpenFile = OpenAndAllocateFileWork;
    // A chunk is downloaded unless its bytes on disk verify already.
    using ChunkCheck = ConditionalTransferChunkWork;
    // The files of the parallel set: the run file goes before it, alone.
    static const FileList& Files(const PackageManifest& package);
    // Construction errors of the parallel set.
    static constexpr const char* kNoPackageError =
        "LazyParallelTransferMultipleFilesWork constructed without package";
    static constexpr const char* kNoFilesError =
        "LazyParallelTransferMultipleFilesWork constructed with empty cluster";

    // The download changes what is on disk, so the transfer must know when it may touch a file
    // again: a file work closes its chunk maps before the file (the chunk sets keep their chunk
    // works for that) and tells the transfer the file is closed, and the root makes the programs
    // executable when configured.
    static constexpr bool kChangesFiles = true;
};

struct VerifyTree {
    static constexpr const char* kRootName = "VerifyTransferWork";
    static constexpr const char* kInitializeName = "InitializeVerifyWork";
    static constexpr const char* kConstructName = "ConstructVerifyFromPackageWork";
    static constexpr const char* kFileSetName = "LazyParallelVerifyMultipleFilesWork";
    static constexpr const char* kSingleFileName = "VerifySingleFileWork";
    static constexpr const char* kChunkSetName = "LazyParallelVerifyMultipleChunksWork";
    static constexpr const char* kSingleChunkName = "MapAndVerifyChunkWork";

    // Every file side by side, the run file included.
    using FileLayer = LazyParallelFilesWork<VerifyTree>;
    // A file must exist at its size; it is never created or resized.
    using OpenFile = OpenExistingFileWork;
    using ChunkCheck = VerifyChunkWork;
    static const FileList& Files(const PackageManifest& package);
    static constexpr const char* kNoPackageError =
        "LazyParallelVerifyMultipleFilesWork constructed with empty package";
    static constexpr const char* kNoFilesError = kNoPackageError;

    // Only reads files that the transfer does not hand over to anybody.
    static constexpr bool kChangesFiles = false;
};

}  // namespace qrn
