#include "qrn/works/FileTransferWorks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/SharedFile.h"
#include "qrn/file/Volume.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/work/DeferredWork.h"
#include "qrn/works/ChunkTransferWorks.h"
#include "qrn/works/TransferSharedFileData.h"

namespace qrn {

namespace {

// The executable check: files a helper thread takes on at least, and helpers at most.
constexpr std::size_t kFilesPerThread = 256;
constexpr std::size_t kMaxThreads = 4;

// The window a file is opened with: the whole file, or [0, 0] for an empty one.
std::uint64_t UpperBoundOf(std::uint64_t fileSize) { return fileSize == 0 ? 0 : fileSize - 1; }

void DescribeFileWork(const TransferWork& work, const char* name,
                      const TransferSharedFileData& fileData, boost::property_tree::ptree& tree) {
    tree.put("name", name);
    work.DescribeTransfer(tree, true);
    fileData.Describe(tree);
}

std::shared_ptr<const PackageManifest> RequirePackage(const TransferWorkInterface& transfer,
                                                      const char* who) {
    auto package = transfer.Package();
    if (!package) throw std::logic_error(std::string(who) + " constructed without package");
    return package;
}

}  // namespace

// CheckPreallocateWork

std::shared_ptr<CheckPreallocateWork> CheckPreallocateWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return std::shared_ptr<CheckPreallocateWork>(new CheckPreallocateWork(std::move(transfer)));
}

CheckPreallocateWork::CheckPreallocateWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer), SimpleWork(CompletionLogger(*transfer, true)) {}

void CheckPreallocateWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "CheckPreallocateWork");
    DescribeTransfer(tree, true);
    tree.put("preallocate", transfer->ParamsUnsafe().preallocate ? "true" : "false");
}

WorkStatus CheckPreallocateWork::ExecuteTask() {
    try {
        const file::Filesystem& filesystem = transfer->Behavior().filesystem;
        folderHold = filesystem.HoldFolder(transfer->ParamsUnsafe().destPath);
        const auto volume = filesystem.GetVolume(transfer->ParamsUnsafe().destPath);
        TransferParams& params = transfer->ParamsMutableUnsafe();
        try {
            // Removable drives are slow to preallocate on and often formatted without sparse
            // files.
            params.preallocate = !volume->IsUsb();
            return WorkStatus(WorkResult::Success);
        } catch (const file::InaccessibleException&) {
            params.preallocate = true;
            return WorkStatus(
                WorkResult::Success,
                TransferErrorData::Create(TransferError::None, "Volume::IsUsb threw an exception"));
        }
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

// OpenAndAllocateFileWork

std::shared_ptr<OpenAndAllocateFileWork> OpenAndAllocateFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return std::shared_ptr<OpenAndAllocateFileWork>(
        new OpenAndAllocateFileWork(std::move(transfer), std::move(fileData)));
}

OpenAndAllocateFileWork::OpenAndAllocateFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                                 std::shared_ptr<TransferSharedFileData> fileData)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, true)),
      fileData(std::move(fileData)) {}

void OpenAndAllocateFileWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeFileWork(*this, "OpenAndAllocateFileWork", *fileData, tree);
}

void OpenAndAllocateFileWork::Reset() {
    SimpleWork::Reset();
    fileData->file.reset();
}

WorkStatus OpenAndAllocateFileWork::ExecuteTask() {
    try {
        fileData->file = TryOpenAndAllocateFile(true);
        return WorkStatus(WorkResult::Success);
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

std::shared_ptr<file::SharedFile> OpenAndAllocateFileWork::TryOpenAndAllocateFile(
    bool mayRecreate) {
    const std::string& dest = transfer->ParamsUnsafe().destPath;
    const bool preallocate = transfer->ParamsUnsafe().preallocate;
    const std::uint64_t size = fileData->fileSize;
    const file::Filesystem& filesystem = transfer->Behavior().filesystem;
    fileData->allocatedEmpty = false;
    {
        std::shared_ptr<file::SharedFile> file = filesystem.OpenSharedFile(
            dest, fileData->path, file::OpenType::OpenOrCreate, true, 0, UpperBoundOf(size));
        const std::uint64_t current = file->OpenedSize();
        if (current == size) return file;
        if (preallocate) {
            if (file->Prepare(size)) {
                fileData->allocatedEmpty = true;
                return file;
            }
        } else if (current < size) {
            // Empty or partial: it grows as its chunks are written, and a partial file resumes.
            return file;
        }
    }
    // The file cannot be used at its size: start it afresh.
    if (!mayRecreate) throw file::InUseException();
    filesystem.DeleteSharedFile(dest, fileData->path, true);
    return TryOpenAndAllocateFile(false);
}

// OpenExistingFileWork

std::shared_ptr<OpenExistingFileWork> OpenExistingFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return std::shared_ptr<OpenExistingFileWork>(
        new OpenExistingFileWork(std::move(transfer), std::move(fileData)));
}

OpenExistingFileWork::OpenExistingFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                           std::shared_ptr<TransferSharedFileData> fileData)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, true)),
      fileData(std::move(fileData)) {}

void OpenExistingFileWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeFileWork(*this, "OpenExistingFileWork", *fileData, tree);
}

void OpenExistingFileWork::Reset() {
    SimpleWork::Reset();
    fileData->file.reset();
}

WorkStatus OpenExistingFileWork::ExecuteTask() {
    try {
        const std::uint64_t size = fileData->fileSize;
        std::shared_ptr<file::SharedFile> file = transfer->Behavior().filesystem.OpenSharedFile(
            transfer->ParamsUnsafe().destPath, fileData->path, file::OpenType::OpenExisting, true,
            0, UpperBoundOf(size));
        if (file->Size() != size) {
            return WorkStatus(
                WorkResult::Error,
                TransferErrorData::Create(TransferError::SizeMismatch,
                                          "OpenExistingFileWork::ExecuteTask: size mismatch"));
        }
        fileData->file = std::move(file);
        return WorkStatus(WorkResult::Success);
    } catch (const file::BadPathException&) {
        return VerifyFailed(std::current_exception());
    } catch (const file::NotFoundException&) {
        return VerifyFailed(std::current_exception());
    } catch (const file::InaccessibleException&) {
        return VerifyFailed(std::current_exception());
    } catch (const file::InsufficientSpaceException&) {
        return VerifyFailed(std::current_exception());
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

WorkStatus OpenExistingFileWork::VerifyFailed(std::exception_ptr exception) const {
    return WorkStatus(WorkResult::Error, TransferExceptionData::Create(TransferError::SizeMismatch,
                                                                       std::move(exception)));
}

// CloseFileWork

std::shared_ptr<CloseFileWork> CloseFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return std::shared_ptr<CloseFileWork>(
        new CloseFileWork(std::move(transfer), std::move(fileData)));
}

CloseFileWork::CloseFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                             std::shared_ptr<TransferSharedFileData> fileData)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, false)),
      fileData(std::move(fileData)) {}

void CloseFileWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeFileWork(*this, "CloseFileWork", *fileData, tree);
}

WorkStatus CloseFileWork::ExecuteTask() {
    fileData->file.reset();
    return WorkStatus(WorkResult::Success);
}

// AllowExecuteWork

std::shared_ptr<AllowExecuteWork> AllowExecuteWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return std::shared_ptr<AllowExecuteWork>(new AllowExecuteWork(std::move(transfer)));
}

AllowExecuteWork::AllowExecuteWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer), SimpleWork(CompletionLogger(*transfer, true)) {}

void AllowExecuteWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "AllowExecuteWork");
    DescribeTransfer(tree, true);
}

WorkStatus AllowExecuteWork::ExecuteTask() {
    try {
        const auto package = transfer->Package();
        if (!package) {
            return WorkStatus(
                WorkResult::Error,
                TransferErrorData::Create(TransferError::Internal,
                                          "AllowExecuteWork::ExecuteTask has no package"));
        }
        AllowExecute(package);
        return WorkStatus(WorkResult::Success);
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

void AllowExecuteWork::AllowExecute(const std::shared_ptr<const PackageManifest>& package) {
    const std::string& dest = transfer->ParamsUnsafe().destPath;
    const file::Filesystem& filesystem = transfer->Behavior().filesystem;
    const auto& files = package->Files();
    // Each file is a few system calls; many small files are looked at by a few threads at once.
    const std::size_t threads = std::min<std::size_t>(files.size() / kFilesPerThread, kMaxThreads);
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    const auto run = [&] {
        try {
            for (std::size_t i = next++; i < files.size(); i = next++) {
                const std::string& path = files[i]->Path();
                bool executable = true;
                try {
                    executable = filesystem.IsExecutableFile(dest, path);
                } catch (...) {
                    // Unclassified files are made executable: a program that cannot start is
                    // worse.
                }
                if (!executable) continue;
                auto file =
                    filesystem.OpenSharedFile(dest, path, file::OpenType::OpenExisting, true, 0,
                                              std::numeric_limits<std::uint64_t>::max());
                if (!file->AllowExecute()) throw file::InUseException();
            }
        } catch (...) {
            next = files.size();  // the others stop too
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    try {
        for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer helpers: the files still get looked at.
    }
    run();
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// TransferSingleFileWork

std::shared_ptr<TransferSingleFileWork> TransferSingleFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest) {
    std::shared_ptr<TransferSingleFileWork> work(
        new TransferSingleFileWork(std::move(transfer), std::move(fileManifest)));
    work->ConstructChildren();
    return work;
}

TransferSingleFileWork::TransferSingleFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                               std::shared_ptr<const FileManifest> fileManifest)
    : TransferWork(transfer),
      SequentialWork(CompletionLogger(*transfer, true), 3),
      fileManifest(std::move(fileManifest)),
      fileData(TransferSharedFileData::Create(this->fileManifest->Path(),
                                              this->fileManifest->FileSize())) {}

void TransferSingleFileWork::ConstructChildren() {
    AddWorkToSequence(OpenAndAllocateFileWork::Create(transfer, fileData));
    if (fileData->fileSize != 0) {
        chunkWork =
            LazyParallelTransferMultipleChunksWork::Create(transfer, fileManifest, fileData);
        AddWorkToSequence(chunkWork);
    }
    AddWorkToSequence(CloseFileWork::Create(transfer, fileData));
}

TransferSingleFileWork::~TransferSingleFileWork() {
    // The maps go before the file they map; then the transfer may delete or reuse the file.
    try {
        if (chunkWork) chunkWork->CloseAllMaps();
    } catch (...) {
    }
    fileData->file.reset();
    try {
        transfer->OnFileClose(fileData->path);
    } catch (...) {
    }
}

void TransferSingleFileWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeFileWork(*this, "TransferSingleFileWork", *fileData, tree);
}

void TransferSingleFileWork::Reset() {
    SequentialWork::Reset();
    fileData->file.reset();
}

// SequentialTransferMultipleFilesWork

std::shared_ptr<SequentialTransferMultipleFilesWork> SequentialTransferMultipleFilesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, const FileList& files) {
    if (files.empty()) {
        throw std::logic_error(
            "SequentialTransferMultipleFilesWork constructed with empty cluster");
    }
    std::shared_ptr<SequentialTransferMultipleFilesWork> work(
        new SequentialTransferMultipleFilesWork(std::move(transfer), files));
    work->ConstructChildren(files);
    return work;
}

SequentialTransferMultipleFilesWork::SequentialTransferMultipleFilesWork(
    std::shared_ptr<TransferWorkInterface> transfer, const FileList& files)
    : TransferWork(transfer), SequentialWork(CompletionLogger(*transfer, true), files.size()) {}

void SequentialTransferMultipleFilesWork::ConstructChildren(const FileList& files) {
    for (const auto& file : files)
        AddWorkToSequence(TransferSingleFileWork::Create(transfer, file));
}

void SequentialTransferMultipleFilesWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "SequentialTransferMultipleFilesWork");
    DescribeTransfer(tree, true);
}

// LazyParallelTransferMultipleFilesWork

std::shared_ptr<LazyParallelTransferMultipleFilesWork>
LazyParallelTransferMultipleFilesWork::Create(std::shared_ptr<TransferWorkInterface> transfer) {
    return std::shared_ptr<LazyParallelTransferMultipleFilesWork>(
        new LazyParallelTransferMultipleFilesWork(std::move(transfer)));
}

LazyParallelTransferMultipleFilesWork::LazyParallelTransferMultipleFilesWork(
    std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer),
      LazyParallelWork(CompletionLogger(*transfer, true),
                       static_cast<std::size_t>(transfer->Behavior().config.maxParallelWorks)),
      package(RequirePackage(*transfer, "LazyParallelTransferMultipleFilesWork")) {
    if (package->ParallelFiles().empty()) {
        throw std::logic_error(
            "LazyParallelTransferMultipleFilesWork constructed with empty cluster");
    }
}

void LazyParallelTransferMultipleFilesWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "LazyParallelTransferMultipleFilesWork");
    DescribeTransfer(tree, true);
}

std::shared_ptr<Work> LazyParallelTransferMultipleFilesWork::ConstructNextChild() {
    const auto& files = package->ParallelFiles();
    const std::uint64_t i = Constructed();
    if (i >= files.size()) return nullptr;
    return TransferSingleFileWork::Create(transfer, files[i]);
}

// TransferMultipleFilesWork

std::shared_ptr<TransferMultipleFilesWork> TransferMultipleFilesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    std::shared_ptr<TransferMultipleFilesWork> work(
        new TransferMultipleFilesWork(std::move(transfer)));
    work->ConstructChildren();
    return work;
}

TransferMultipleFilesWork::TransferMultipleFilesWork(
    std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer), SequentialWork(CompletionLogger(*transfer, false), 2) {}

void TransferMultipleFilesWork::ConstructChildren() {
    const auto package = RequirePackage(*transfer, "TransferMultipleFilesWork");
    if (package->SequentialFiles().empty() && package->ParallelFiles().empty()) {
        throw std::logic_error("TransferMultipleFilesWork constructed with empty file set");
    }
    AddWorkToSequence(CheckPreallocateWork::Create(transfer));
    if (!package->SequentialFiles().empty()) {
        AddWorkToSequence(
            SequentialTransferMultipleFilesWork::Create(transfer, package->SequentialFiles()));
    }
    if (!package->ParallelFiles().empty()) {
        AddWorkToSequence(LazyParallelTransferMultipleFilesWork::Create(transfer));
    }
}

void TransferMultipleFilesWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "TransferMultipleFilesWork");
    DescribeTransfer(tree, true);
}

// ConstructTransferFromPackageWork

std::shared_ptr<ConstructTransferFromPackageWork> ConstructTransferFromPackageWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork) {
    return std::shared_ptr<ConstructTransferFromPackageWork>(
        new ConstructTransferFromPackageWork(std::move(transfer), std::move(deferredWork)));
}

ConstructTransferFromPackageWork::ConstructTransferFromPackageWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, false)),
      deferredWork(std::move(deferredWork)) {}

void ConstructTransferFromPackageWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "ConstructTransferFromPackageWork");
    DescribeTransfer(tree, false);
}

WorkStatus ConstructTransferFromPackageWork::ExecuteTask() {
    try {
        auto work = TransferMultipleFilesWork::Create(transfer);
        if (deferredWork->AssignWork(std::move(work))) return WorkStatus(WorkResult::Success);
        return WorkStatus(WorkResult::Error,
                          TransferErrorData::Create(TransferError::Internal,
                                                    "ConstructTransferFromPackageWork::ExecuteTask "
                                                    "failed; DeferredWork already assigned"));
    } catch (...) {
        return WorkStatus(
            WorkResult::Error,
            TransferExceptionData::Create(TransferError::Internal, std::current_exception()));
    }
}

}  // namespace qrn
