#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/LimitedRetrySequentialWork.h"
#include "qrn/work/SequentialWork.h"

#include "detail/ChunkTransferWorks.h"
#include "detail/PackageFilesWork.h"
#include "detail/TransferStepWork.h"
#include "detail/TransferWork.h"
#include "detail/WorkTrees.h"

namespace qrn {

namespace file {
class SharedFile;
}  // namespace file
class DeferredWork;
class FileManifest;
class PackageManifest;
class TransferSharedFileData;

// A step of one file's sequence: a step on the file's record. Describes itself by its name, the
// transfer identifier and the record.
class FileStepWork : public TransferStepWork {
protected:
    FileStepWork(std::shared_ptr<TransferWorkInterface> transfer,
                 std::shared_ptr<TransferSharedFileData> fileData, const char* name,
                 LogLevel logLevel);
    void DescribeMore(boost::property_tree::ptree& tree) const override;

    const std::shared_ptr<TransferSharedFileData> fileData_;
};

// Decides whether files are preallocated: not on USB volumes.
class CheckPreallocateWork : public TransferStepWork {
public:
    static std::shared_ptr<CheckPreallocateWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    WorkStatus ExecuteTask() override;

protected:
    friend struct detail::WorkAccess;
    explicit CheckPreallocateWork(std::shared_ptr<TransferWorkInterface> transfer);
    // "preallocate".
    void DescribeMore(boost::property_tree::ptree& tree) const override;

private:
    // Keeps the destination open for the files the works after this one open below it: the
    // folder is known once the transfer starts.
    std::shared_ptr<void> folderHold_;
};

// Opens or creates the file at its final size, reusing what an earlier download left.
class OpenAndAllocateFileWork : public FileStepWork {
public:
    static std::shared_ptr<OpenAndAllocateFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedFileData> fileData);

    // The simple reset, then the record's file is cleared.
    void Reset() override;
    WorkStatus ExecuteTask() override;

    // Opens the file; deletes and creates it again (once, when mayRecreate) when its size cannot
    // be used. Throws the file exceptions.
    std::shared_ptr<file::SharedFile> TryOpenAndAllocateFile(bool mayRecreate);

protected:
    friend struct detail::WorkAccess;
    OpenAndAllocateFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                            std::shared_ptr<TransferSharedFileData> fileData);
};

// Opens a file expected complete, for verification; never creates or resizes it.
class OpenExistingFileWork : public FileStepWork {
public:
    static std::shared_ptr<OpenExistingFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedFileData> fileData);

    // The simple reset, then the record's file is cleared.
    void Reset() override;
    WorkStatus ExecuteTask() override;

    // A missing or unreadable file fails the verification: Error with SizeMismatch.
    WorkStatus VerifyFailed(std::exception_ptr exception) const;

protected:
    friend struct detail::WorkAccess;
    OpenExistingFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                         std::shared_ptr<TransferSharedFileData> fileData);
};

// Lets the file go; it closes with its last reference. Given the file's manifest (a download),
// it first makes sure the file still holds what its chunks wrote: the file removed or replaced
// at its path, its size changed or a chunk's bytes turned into a hole (the file was cut short
// and written past the cut again) give Failure, the file's progress given back, so that its
// sequence starts again and the chunks that no longer verify are fetched again.
class CloseFileWork : public FileStepWork {
public:
    static std::shared_ptr<CloseFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedFileData> fileData,
        std::shared_ptr<const FileManifest> checkAgainst = nullptr);

    WorkStatus ExecuteTask() override;

    // What happened to the open file since its chunks were written; empty when nothing did.
    // Throws the file exceptions.
    std::string FindChange(file::SharedFile& file) const;

protected:
    friend struct detail::WorkAccess;
    CloseFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                  std::shared_ptr<TransferSharedFileData> fileData,
                  std::shared_ptr<const FileManifest> checkAgainst);

private:
    const std::shared_ptr<const FileManifest> checkAgainst_;
};

// Makes the package's programs executable.
class AllowExecuteWork : public TransferStepWork {
public:
    static std::shared_ptr<AllowExecuteWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    WorkStatus ExecuteTask() override;

    // Every file the file system calls executable (or cannot classify) gets the execute bits.
    // Throws the file exceptions.
    void AllowExecute(const std::shared_ptr<const PackageManifest>& package);

protected:
    friend struct detail::WorkAccess;
    explicit AllowExecuteWork(std::shared_ptr<TransferWorkInterface> transfer);
};

// One file: the tree's opening of it, its chunks (none for an empty file), close. A close that
// finds the file changed underneath starts the sequence again, a few times at most.
template <class Tree>
class SingleFileWork : public TransferWork, public LimitedRetrySequentialWork {
public:
    static std::shared_ptr<SingleFileWork> Create(std::shared_ptr<TransferWorkInterface> transfer,
                                                  std::shared_ptr<const FileManifest> fileManifest);
    // In a tree that changes files: closes the chunk maps before the file, then tells the
    // transfer the file is closed.
    ~SingleFileWork() override;

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The sequence's reset, then the record's file is cleared.
    void Reset() override;

    const std::shared_ptr<TransferSharedFileData>& FileData() const { return fileData_; }

protected:
    friend struct detail::WorkAccess;
    SingleFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                   std::shared_ptr<TransferSharedFileData> fileData,
                   std::shared_ptr<LazyParallelChunksWork<Tree>> chunkWork, std::size_t reserve);

private:
    const std::shared_ptr<TransferSharedFileData> fileData_;
    // The second child; null for an empty file.
    const std::shared_ptr<LazyParallelChunksWork<Tree>> chunkWork_;
};

// The given files one after the other (the run file).
class SequentialTransferMultipleFilesWork : public TransferWork, public SequentialWork {
public:
    // std::logic_error for an empty list.
    static std::shared_ptr<SequentialTransferMultipleFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer, const FileList& files);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    friend struct detail::WorkAccess;
    SequentialTransferMultipleFilesWork(std::shared_ptr<TransferWorkInterface> transfer,
                                        std::size_t reserve);
};

// The tree's files of the package side by side, at most maxParallelWorks at once.
template <class Tree>
class LazyParallelFilesWork : public PackageFilesWork {
public:
    // std::logic_error when the package has none of the tree's files.
    static std::shared_ptr<LazyParallelFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    std::shared_ptr<Work> ConstructNextChild() override;

protected:
    friend struct detail::WorkAccess;
    explicit LazyParallelFilesWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    const std::shared_ptr<const PackageManifest> package_;
};

// The file layer of a package download: the preallocation check, the run file, then the other
// files.
class TransferMultipleFilesWork : public TransferWork, public SequentialWork {
public:
    // std::logic_error for a package without files.
    static std::shared_ptr<TransferMultipleFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    friend struct detail::WorkAccess;
    TransferMultipleFilesWork(std::shared_ptr<TransferWorkInterface> transfer, std::size_t reserve);
};

// Puts the tree's file layer into the deferred work once the package is known.
template <class Tree>
class ConstructFromPackageWork : public TransferStepWork {
public:
    static std::shared_ptr<ConstructFromPackageWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<DeferredWork> deferredWork);

    WorkStatus ExecuteTask() override;

protected:
    friend struct detail::WorkAccess;
    ConstructFromPackageWork(std::shared_ptr<TransferWorkInterface> transfer,
                             std::shared_ptr<DeferredWork> deferredWork);

private:
    const std::shared_ptr<DeferredWork> deferredWork_;
};

using TransferSingleFileWork = SingleFileWork<DownloadTree>;
using LazyParallelTransferMultipleFilesWork = LazyParallelFilesWork<DownloadTree>;
using ConstructTransferFromPackageWork = ConstructFromPackageWork<DownloadTree>;
// One file already on disk: open it (it must exist at its size), verify its chunks, close it.
using VerifySingleFileWork = SingleFileWork<VerifyTree>;
// Every file of the package, run file included.
using LazyParallelVerifyMultipleFilesWork = LazyParallelFilesWork<VerifyTree>;
using ConstructVerifyFromPackageWork = ConstructFromPackageWork<VerifyTree>;

}  // namespace qrn
