#pragma once

#include <exception>
#include <memory>
#include <vector>

#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/SimpleWork.h"
#include "qrn/works/TransferWork.h"

namespace qrn {

namespace file {
class SharedFile;
}  // namespace file
class DeferredWork;
class FileManifest;
class PackageManifest;
class LazyParallelTransferMultipleChunksWork;
class TransferSharedFileData;

// Decides whether files are preallocated: not on USB volumes.
class CheckPreallocateWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<CheckPreallocateWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    explicit CheckPreallocateWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    // Keeps the destination open for the files the works after this one open below it: the
    // folder is known once the transfer starts.
    std::shared_ptr<void> folderHold;
};

// Opens or creates the file at its final size, reusing what an earlier download left.
class OpenAndAllocateFileWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<OpenAndAllocateFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedFileData> fileData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The simple reset, then the record's file is cleared.
    void Reset() override;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

    // Opens the file; deletes and creates it again (once, when mayRecreate) when its size cannot
    // be used. Throws the file exceptions.
    std::shared_ptr<file::SharedFile> TryOpenAndAllocateFile(bool mayRecreate);

protected:
    OpenAndAllocateFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                            std::shared_ptr<TransferSharedFileData> fileData);

private:
    const std::shared_ptr<TransferSharedFileData> fileData;
};

// Opens a file expected complete, for verification; never creates or resizes it.
class OpenExistingFileWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<OpenExistingFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<TransferSharedFileData> fileData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    void Reset() override;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

    // A missing or unreadable file fails the verification: Error with SizeMismatch.
    WorkStatus VerifyFailed(std::exception_ptr exception) const;

protected:
    OpenExistingFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                         std::shared_ptr<TransferSharedFileData> fileData);

private:
    const std::shared_ptr<TransferSharedFileData> fileData;
};

// Lets the file go; it closes with its last reference.
class CloseFileWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<CloseFileWork> Create(std::shared_ptr<TransferWorkInterface> transfer,
                                                 std::shared_ptr<TransferSharedFileData> fileData);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    CloseFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                  std::shared_ptr<TransferSharedFileData> fileData);

private:
    const std::shared_ptr<TransferSharedFileData> fileData;
};

// Makes the package's programs executable.
class AllowExecuteWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<AllowExecuteWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

    // Every file the file system calls executable (or cannot classify) gets the execute bits.
    // Throws the file exceptions.
    void AllowExecute(const std::shared_ptr<const PackageManifest>& package);

protected:
    explicit AllowExecuteWork(std::shared_ptr<TransferWorkInterface> transfer);
};

// One file: open and allocate, transfer its chunks, close.
class TransferSingleFileWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<TransferSingleFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const FileManifest> fileManifest);
    // Closes the chunk maps before the file, then tells the transfer the file is closed.
    ~TransferSingleFileWork() override;

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The sequence's reset, then the record's file is cleared.
    void Reset() override;

    const std::shared_ptr<TransferSharedFileData>& FileData() const { return fileData; }

protected:
    TransferSingleFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                           std::shared_ptr<const FileManifest> fileManifest);

private:
    void ConstructChildren();

    const std::shared_ptr<const FileManifest> fileManifest;
    const std::shared_ptr<TransferSharedFileData> fileData;
    // The second child; null for an empty file.
    std::shared_ptr<LazyParallelTransferMultipleChunksWork> chunkWork;
};

// The given files one after the other (the run file).
class SequentialTransferMultipleFilesWork : public TransferWork, public SequentialWork {
public:
    using FileList = std::vector<std::shared_ptr<const FileManifest>>;

    // std::logic_error for an empty list.
    static std::shared_ptr<SequentialTransferMultipleFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer, const FileList& files);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    SequentialTransferMultipleFilesWork(std::shared_ptr<TransferWorkInterface> transfer,
                                        const FileList& files);

private:
    void ConstructChildren(const FileList& files);
};

// The package's parallel files side by side, at most maxParallelWorks at once.
class LazyParallelTransferMultipleFilesWork : public TransferWork, public LazyParallelWork {
public:
    // std::logic_error when the package has no parallel files.
    static std::shared_ptr<LazyParallelTransferMultipleFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    std::shared_ptr<Work> ConstructNextChild() override;

protected:
    explicit LazyParallelTransferMultipleFilesWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    const std::shared_ptr<const PackageManifest> package;
};

// The file layer of a package: the preallocation check, the run file, then the other files.
class TransferMultipleFilesWork : public TransferWork, public SequentialWork {
public:
    // std::logic_error for a package without files.
    static std::shared_ptr<TransferMultipleFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;

protected:
    explicit TransferMultipleFilesWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    void ConstructChildren();
};

// Puts the file layer into the deferred work once the package is known.
class ConstructTransferFromPackageWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<ConstructTransferFromPackageWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<DeferredWork> deferredWork);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    ConstructTransferFromPackageWork(std::shared_ptr<TransferWorkInterface> transfer,
                                     std::shared_ptr<DeferredWork> deferredWork);

private:
    const std::shared_ptr<DeferredWork> deferredWork;
};

}  // namespace qrn
