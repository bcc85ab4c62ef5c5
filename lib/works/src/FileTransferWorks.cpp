/*
 * Builds and runs the file level of a transfer or a verification. ConstructFromPackageWork makes
 * the file works and hands them to a DeferredWork. A SingleFileWork opens its file, runs the
 * chunks and closes it, and these steps share the open file through one TransferSharedFileData. A
 * Tree parameter, DownloadTree or VerifyTree, picks the file list, the open step and whether the
 * file is checked for changes at the end. TransferMultipleFilesWork decides on preallocation
 * first, since the open steps read that choice, then runs the sequential files and after them the
 * parallel ones. AllowExecuteWork goes over the package's files to make programs startable.
 */
#include "detail/FileTransferWorks.h"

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
#include "qrn/events/TransferProgressUpdater.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SharedFile.h"
#include "qrn/file/Volume.h"
#include "qrn/manifest/Checksums.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/TransferParams.h"
#include "qrn/work/DeferredWork.h"

#include "detail/MakeWork.h"
#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"
#include "detail/VerifyChunkWork.h"

namespace qrn {

namespace {

// The executable check: files a helper thread takes on at least, and helpers at most.
constexpr std::size_t kFilesPerThread = 256;
constexpr std::size_t kMaxThreads = 4;
// Passes over a file that something else keeps changing, after the first.
constexpr std::size_t kFileRestarts = 2;

// The window a file is opened with: the whole file, or [0, 0] for an empty one.
std::uint64_t UpperBoundOf(std::uint64_t fileSize) { return fileSize == 0 ? 0 : fileSize - 1; }

// Whether opening a file for verification failed because the file is missing or unreadable.
bool IsVerifyFailure(std::exception_ptr exception) {
    // Rethrowing sorts the exception by its type. The pointer must not be null, which
    // rethrow_exception requires.
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const file::BadPathException&) {
        return true;
    } catch (const file::NotFoundException&) {
        return true;
    } catch (const file::InaccessibleException&) {
        return true;
    } catch (const file::InsufficientSpaceException&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Just the parallel files: TransferMultipleFilesWork gives the sequential ones a work of their
// own, and listing them here too would transfer them twice.
const FileList& DownloadTree::Files(const PackageManifest& package) {
    return package.ParallelFiles();
}

// Verification has no such split, so the whole package goes through one parallel list.
const FileList& VerifyTree::Files(const PackageManifest& package) { return package.Files(); }

// FileStepWork

FileStepWork::FileStepWork(std::shared_ptr<TransferWorkInterface> transfer,
                           std::shared_ptr<TransferSharedFileData> fileData, const char* name,
                           LogLevel logLevel)
    : TransferStepWork(std::move(transfer), name, TransferDescription::IdOnly, logLevel),
      fileData_(std::move(fileData)) {}

void FileStepWork::DescribeMore(boost::property_tree::ptree& tree) const {
    fileData_->Describe(tree);
}

// CheckPreallocateWork

std::shared_ptr<CheckPreallocateWork> CheckPreallocateWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return detail::MakeWork<CheckPreallocateWork>(std::move(transfer));
}

CheckPreallocateWork::CheckPreallocateWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferStepWork(std::move(transfer), "CheckPreallocateWork", TransferDescription::IdOnly,
                       LogLevel::Notable) {}

void CheckPreallocateWork::DescribeMore(boost::property_tree::ptree& tree) const {
    tree.put("preallocate", std::string(transfer_->ParamsUnsafe().preallocate ? "true" : "false"));
}

// Decides once for the whole transfer whether files are preallocated and writes it into the shared
// parameters, where OpenAndAllocateFileWork reads it. It therefore has to finish before the first
// file is opened.
WorkStatus CheckPreallocateWork::ExecuteTask() {
    return RunFileStep([this] {
        const file::Filesystem& filesystem = transfer_->Behavior().filesystem;
        folderHold_ = filesystem.HoldFolder(transfer_->ParamsUnsafe().destPath);
        const auto volume = filesystem.GetVolume(transfer_->ParamsUnsafe().destPath);
        TransferParams& params = transfer_->ParamsMutableUnsafe();
        try {
            // Removable drives are slow to preallocate on and often formatted without sparse
            // files.
            params.preallocate = !volume->IsUsb();
            return WorkStatus(WorkResult::Success);
        } catch (const file::InaccessibleException&) {
            // A volume that will not tell its type counts as one that is not removable. The step
            // still succeeds, with a None status that carries the reason.
            params.preallocate = true;
            return WorkStatus(
                WorkResult::Success,
                TransferErrorData::Create(TransferError::None, "Volume::IsUsb threw an exception"));
        }
    });
}

// OpenAndAllocateFileWork

std::shared_ptr<OpenAndAllocateFileWork> OpenAndAllocateFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return detail::MakeWork<OpenAndAllocateFileWork>(std::move(transfer), std::move(fileData));
}

OpenAndAllocateFileWork::OpenAndAllocateFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                                 std::shared_ptr<TransferSharedFileData> fileData)
    : FileStepWork(std::move(transfer), std::move(fileData), "OpenAndAllocateFileWork",
                   LogLevel::Notable) {}

void OpenAndAllocateFileWork::Reset() {
    SimpleWork::Reset();
    fileData_->file.reset();
}

WorkStatus OpenAndAllocateFileWork::ExecuteTask() {
    return RunFileStep([this] {
        fileData_->file = TryOpenAndAllocateFile(true);
        return WorkStatus(WorkResult::Success);
    });
}

// Opens the file at its final size, or in a state that can still grow to it. For a size of 1000, a
// file of 1000 bytes is used as it is. With preallocation, any other length goes to Prepare.
// Without it, 400 bytes are kept and grow, while 1500 are too many. A file that fits none of these
// is deleted and tried once more with mayRecreate false, so a second misfit throws instead of
// recursing without end.
std::shared_ptr<file::SharedFile> OpenAndAllocateFileWork::TryOpenAndAllocateFile(
    bool mayRecreate) {
    const std::string& dest = transfer_->ParamsUnsafe().destPath;
    const bool preallocate = transfer_->ParamsUnsafe().preallocate;
    const std::uint64_t size = fileData_->fileSize;
    const file::Filesystem& filesystem = transfer_->Behavior().filesystem;
    fileData_->allocatedEmpty = false;
    {
        // This handle lives in its own scope so that it is gone before the delete below.
        std::shared_ptr<file::SharedFile> file = filesystem.OpenSharedFile(
            dest, fileData_->path, file::OpenType::OpenOrCreate, true, 0, UpperBoundOf(size));
        const std::uint64_t current = file->OpenedSize();
        if (current == size) return file;
        if (preallocate) {
            if (file->Prepare(size)) {
                fileData_->allocatedEmpty = true;
                return file;
            }
        } else if (current < size) {
            // Empty or partial: it grows as its chunks are written, and a partial file resumes.
            return file;
        }
    }
    // The file cannot be used at its size: start it afresh.
    if (!mayRecreate) throw file::InUseException();
    filesystem.DeleteSharedFile(dest, fileData_->path, true);
    return TryOpenAndAllocateFile(false);
}

// OpenExistingFileWork

std::shared_ptr<OpenExistingFileWork> OpenExistingFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedFileData> fileData) {
    return detail::MakeWork<OpenExistingFileWork>(std::move(transfer), std::move(fileData));
}

OpenExistingFileWork::OpenExistingFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                           std::shared_ptr<TransferSharedFileData> fileData)
    : FileStepWork(std::move(transfer), std::move(fileData), "OpenExistingFileWork",
                   LogLevel::Notable) {}

void OpenExistingFileWork::Reset() {
    SimpleWork::Reset();
    fileData_->file.reset();
}

WorkStatus OpenExistingFileWork::ExecuteTask() {
    return RunFileStep(
        [this] {
            const std::uint64_t size = fileData_->fileSize;
            // Held in a local until the size is confirmed: on a mismatch it is dropped on return
            // and the shared record gets no file.
            std::shared_ptr<file::SharedFile> file =
                transfer_->Behavior().filesystem.OpenSharedFile(
                    transfer_->ParamsUnsafe().destPath, fileData_->path,
                    file::OpenType::OpenExisting, true, 0, UpperBoundOf(size));
            if (file->Size() != size) {
                return WorkStatus(
                    WorkResult::Error,
                    TransferErrorData::Create(TransferError::SizeMismatch,
                                              "OpenExistingFileWork::ExecuteTask: size mismatch"));
            }
            fileData_->file = std::move(file);
            return WorkStatus(WorkResult::Success);
        },
        [this](std::exception_ptr exception) {
            // A missing or unreadable file gets the same SizeMismatch error as one of the wrong
            // length. The pointer is copied for the test because it is still moved into the status
            // afterwards.
            return IsVerifyFailure(exception) ? VerifyFailed(std::move(exception))
                                              : FileExceptionStatus(std::move(exception));
        });
}

WorkStatus OpenExistingFileWork::VerifyFailed(std::exception_ptr exception) const {
    return WorkStatus(WorkResult::Error, TransferExceptionData::Create(TransferError::SizeMismatch,
                                                                       std::move(exception)));
}

// CloseFileWork

std::shared_ptr<CloseFileWork> CloseFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<TransferSharedFileData> fileData,
    std::shared_ptr<const FileManifest> checkAgainst) {
    return detail::MakeWork<CloseFileWork>(std::move(transfer), std::move(fileData),
                                           std::move(checkAgainst));
}

CloseFileWork::CloseFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                             std::shared_ptr<TransferSharedFileData> fileData,
                             std::shared_ptr<const FileManifest> checkAgainst)
    : FileStepWork(std::move(transfer), std::move(fileData), "CloseFileWork", LogLevel::Routine),
      checkAgainst_(std::move(checkAgainst)) {}

// With a manifest and an open file, looks for outside changes before letting go of the file;
// otherwise it just closes. The check needs the handle, so the reset comes after it. A change
// takes the file's bytes back out of both counters and returns Failure, which lets the enclosing
// SingleFileWork run the steps again within its restart limit.
WorkStatus CloseFileWork::ExecuteTask() {
    if (!checkAgainst_ || !fileData_->file) {
        fileData_->file.reset();
        return WorkStatus(WorkResult::Success);
    }
    return RunFileStep([this] {
        const std::string change = FindChange(*fileData_->file);
        fileData_->file.reset();
        if (change.empty()) return WorkStatus(WorkResult::Success);
        // Every chunk of the file was counted once; the next pass counts them again.
        const auto progress = transfer_->Progress();
        progress->RemoveProgress(fileData_->fileSize);
        progress->RemoveVerified(fileData_->fileSize);
        return WorkStatus(WorkResult::Failure,
                          TransferErrorData::Create(TransferError::FileAccess,
                                                    fileData_->path + " " + change +
                                                        " during the transfer; it is checked "
                                                        "and fetched again"));
    });
}

// Gives the words that ExecuteTask puts between the path and its closing text, or an empty string
// for an unchanged file. The cheap questions come first: path, then size, then the holes, which
// may need bytes read again.
std::string CloseFileWork::FindChange(file::SharedFile& file) const {
    if (!file.StillAtItsPath()) return "was removed or replaced";
    if (file.Size() != fileData_->fileSize) return "changed its size";
    // Bytes written and then cut away read back as a hole. Only the chunks a hole touches are
    // read again; a chunk the manifest says is zeros may well be a hole.
    const FileManifest& manifest = *checkAgainst_;
    const std::uint64_t chunkSize = manifest.ChunkSize();
    // Holds the first chunk not yet looked at, so two holes in one chunk cost one read. With
    // chunks of 100 bytes and holes 10 to 30 and 60 to 220, the first covers chunk 0; the second
    // spans chunks 0 to 2 but starts at 1. This counts on Holes() going upwards through the file,
    // as a later range in an earlier chunk would be passed over.
    std::uint64_t nextUnread = 0;
    for (const file::SharedFile::Range& hole : file.Holes()) {
        const std::uint64_t last = hole.last / chunkSize;
        for (std::uint64_t i = std::max(hole.first / chunkSize, nextUnread); i <= last; ++i) {
            const auto chunk = ChunkOfFile(manifest, i);
            if (!chunk) break;
            nextUnread = i + 1;
            // Both bounds are inclusive: 200 to 299 makes 100 bytes.
            const std::uint64_t length = chunk->upperBound - chunk->lowerBound + 1;
            if (chunk->checksum == Crc32OfZeros(length)) continue;
            std::uint32_t crc = 0;
            file.CreateMemoryMap(chunk->lowerBound, chunk->upperBound)
                ->ProcessPieces([&](const std::uint8_t* bytes, std::size_t count) {
                    crc = Crc32(bytes, count, crc);
                });
            if (crc != chunk->checksum) {
                return "lost the bytes of chunk " + std::to_string(i + 1);
            }
        }
    }
    return {};
}

// AllowExecuteWork

std::shared_ptr<AllowExecuteWork> AllowExecuteWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return detail::MakeWork<AllowExecuteWork>(std::move(transfer));
}

AllowExecuteWork::AllowExecuteWork(std::shared_ptr<TransferWorkInterface> transfer)
    : TransferStepWork(std::move(transfer), "AllowExecuteWork", TransferDescription::IdOnly,
                       LogLevel::Notable) {}

WorkStatus AllowExecuteWork::ExecuteTask() {
    return RunFileStep([this] {
        const auto package = transfer_->Package();
        if (!package) {
            return WorkStatus(
                WorkResult::Error,
                TransferErrorData::Create(TransferError::Internal,
                                          "AllowExecuteWork::ExecuteTask has no package"));
        }
        AllowExecute(package);
        return WorkStatus(WorkResult::Success);
    });
}

// Shares the files out among this thread and a few helpers. All of them run the same loop and draw
// the next index from one counter; the first failure is kept, stops the rest and is rethrown here
// once the helpers are joined. RunFileStep then sees it as if it had happened on the calling
// thread.
void AllowExecuteWork::AllowExecute(const std::shared_ptr<const PackageManifest>& package) {
    const std::string& dest = transfer_->ParamsUnsafe().destPath;
    const file::Filesystem& filesystem = transfer_->Behavior().filesystem;
    // Files verified as downloaded in this run, with no program's start, are left as they are.
    std::vector<const std::string*> paths;
    // The list holds addresses of the path strings, so the package has to outlive the helpers,
    // which the caller's reference ensures.
    for (const auto& file : package->Files()) {
        if (!transfer_->IsNoProgram(file->Path())) paths.push_back(&file->Path());
    }
    // Each file is a few system calls; many small files are looked at by a few threads at once.
    const std::size_t threads = std::min<std::size_t>(paths.size() / kFilesPerThread, kMaxThreads);
    std::atomic<std::size_t> next{0};
    std::mutex failureMutex;
    std::exception_ptr failure;
    // Captures the locals above by reference, so no helper may still run when this method returns.
    // It also catches everything, because an exception leaving a std::thread ends the process.
    const auto run = [&] {
        try {
            // The atomic increment hands an index to one thread alone; an index past the end
            // finishes that thread's loop.
            for (std::size_t i = next++; i < paths.size(); i = next++) {
                const std::string& path = *paths[i];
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
            next = paths.size();  // the others stop too
            std::lock_guard lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    // Room is made before the first helper starts, so the vector does not have to grow while
    // threads are running. Destroying a std::thread that was not joined would end the process.
    helpers.reserve(threads);
    try {
        // Counts from 1 because the calling thread is one of the total. 600 paths give 600 / 256 =
        // 2, so one helper; 5000 give 19, cut to 4, so three; under 512 there is none.
        for (std::size_t i = 1; i < threads; ++i) helpers.emplace_back(run);
    } catch (const std::system_error&) {
        // Fewer helpers: the files still get looked at.
    }
    run();
    // After the joins no other thread touches failure, so it is read without the lock.
    for (auto& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

// SingleFileWork

template <class Tree>
std::shared_ptr<SingleFileWork<Tree>> SingleFileWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest) {
    auto fileData = TransferSharedFileData::Create(fileManifest->Path(), fileManifest->FileSize());
    std::shared_ptr<LazyParallelChunksWork<Tree>> chunkWork;
    detail::WorkList steps{Tree::OpenFile::Create(transfer, fileData)};
    // An empty file has no chunks, so it is just opened and closed, and chunkWork stays null.
    if (fileData->fileSize != 0) {
        chunkWork = LazyParallelChunksWork<Tree>::Create(transfer, fileManifest, fileData);
        steps.push_back(chunkWork);
    }
    std::shared_ptr<const FileManifest> checkAgainst;
    // Without a manifest CloseFileWork skips the search for changes, which suits a tree that
    // leaves files alone.
    if constexpr (Tree::kChangesFiles) checkAgainst = fileManifest;
    steps.push_back(CloseFileWork::Create(transfer, fileData, std::move(checkAgainst)));
    return detail::MakeComposite<SingleFileWork>(std::move(steps), std::move(transfer),
                                                 std::move(fileData), std::move(chunkWork));
}

// The restart limit of 2 allows three passes in all. chunkWork is held besides its place among the
// steps because the destructor needs its real type to close the maps.
template <class Tree>
SingleFileWork<Tree>::SingleFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                     std::shared_ptr<TransferSharedFileData> fileData,
                                     std::shared_ptr<LazyParallelChunksWork<Tree>> chunkWork,
                                     std::size_t reserve)
    : TransferWork(std::move(transfer)),
      LimitedRetrySequentialWork(CompletionLogger(LogLevel::Notable), kFileRestarts, reserve),
      fileData_(std::move(fileData)),
      chunkWork_(std::move(chunkWork)) {}

// Does its cleanup however the work ended, also when it was dropped halfway. The two calls sit in
// separate try blocks, since a destructor must not throw and a failure to close the maps should
// not keep OnFileClose from being called.
template <class Tree>
SingleFileWork<Tree>::~SingleFileWork() {
    if constexpr (Tree::kChangesFiles) {
        // The maps go before the file they map; then the transfer may delete or reuse the file.
        try {
            if (chunkWork_) chunkWork_->CloseAllMaps();
        } catch (...) {
        }
        fileData_->file.reset();
        try {
            transfer_->OnFileClose(fileData_->path);
        } catch (...) {
        }
    }
}

template <class Tree>
void SingleFileWork<Tree>::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, Tree::kSingleFileName, TransferDescription::IdOnly);
    fileData_->Describe(tree);
}

// A new pass begins with the open step, so the handle of the last one is given up here after the
// steps are reset.
template <class Tree>
void SingleFileWork<Tree>::Reset() {
    LimitedRetrySequentialWork::Reset();
    fileData_->file.reset();
}

// SequentialTransferMultipleFilesWork

std::shared_ptr<SequentialTransferMultipleFilesWork> SequentialTransferMultipleFilesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, const FileList& files) {
    if (files.empty()) {
        throw std::logic_error(
            "SequentialTransferMultipleFilesWork constructed with empty cluster");
    }
    detail::WorkList steps;
    for (const auto& file : files) steps.push_back(TransferSingleFileWork::Create(transfer, file));
    return detail::MakeComposite<SequentialTransferMultipleFilesWork>(std::move(steps),
                                                                      std::move(transfer));
}

SequentialTransferMultipleFilesWork::SequentialTransferMultipleFilesWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::size_t reserve)
    : TransferWork(std::move(transfer)),
      SequentialWork(CompletionLogger(LogLevel::Notable), reserve) {}

void SequentialTransferMultipleFilesWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "SequentialTransferMultipleFilesWork", TransferDescription::IdOnly);
}

// LazyParallelFilesWork

template <class Tree>
std::shared_ptr<LazyParallelFilesWork<Tree>> LazyParallelFilesWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return detail::MakeWork<LazyParallelFilesWork>(std::move(transfer));
}

// Reads the package through transfer_, as the parameter has been moved into the base by then. A
// missing package or an empty list throws here, so ConstructNextChild can rely on both.
template <class Tree>
LazyParallelFilesWork<Tree>::LazyParallelFilesWork(std::shared_ptr<TransferWorkInterface> transfer)
    : PackageFilesWork(std::move(transfer), Tree::kFileSetName), package_(transfer_->Package()) {
    if (!package_) throw std::logic_error(Tree::kNoPackageError);
    if (Tree::Files(*package_).empty()) throw std::logic_error(Tree::kNoFilesError);
}

// Uses the count of children built so far as the index of the next file: with three files, 0 to 2
// give works and 3 gives null, which ends the list.
template <class Tree>
std::shared_ptr<Work> LazyParallelFilesWork<Tree>::ConstructNextChild() {
    const auto& files = Tree::Files(*package_);
    const std::uint64_t i = Constructed();
    if (i >= files.size()) return nullptr;
    return SingleFileWork<Tree>::Create(transfer_, files[i]);
}

// TransferMultipleFilesWork

namespace {

// `perChunk` requests for each chunk of the package and for 8 chunks more, saturating. However
// long the node list, failing nodes cost no more than that.
std::uint64_t NodeRequestBudget(const PackageManifest& package, std::uint64_t perChunk) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t chunks = 8;
    for (const auto& file : package.Files()) {
        // Adds no more than the room left below the maximum, so the sum stops there instead of
        // wrapping round.
        chunks += std::min<std::uint64_t>(file->Checksums().size(), kMax - chunks);
    }
    // Tests by division before multiplying, so an overflow gives the maximum; the check for 0
    // avoids dividing by it. Files of 10 and 5 chunks with perChunk 4 give (8 + 15) * 4 = 92.
    return perChunk != 0 && chunks > kMax / perChunk ? kMax : chunks * perChunk;
}

}  // namespace

// Puts the steps in the order they must run: the preallocation choice, then the sequential files,
// then the parallel ones. Either list may be empty and is then left out, but not both. The request
// budget is set before the steps are built.
std::shared_ptr<TransferMultipleFilesWork> TransferMultipleFilesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    const auto package = transfer->Package();
    if (!package) throw std::logic_error("TransferMultipleFilesWork constructed without package");
    if (package->SequentialFiles().empty() && package->ParallelFiles().empty()) {
        throw std::logic_error("TransferMultipleFilesWork constructed with empty file set");
    }
    transfer->SetNodeRequestBudget(
        NodeRequestBudget(*package, transfer->Behavior().config.nodeRequestsPerChunk));
    detail::WorkList steps{CheckPreallocateWork::Create(transfer)};
    if (!package->SequentialFiles().empty()) {
        steps.push_back(
            SequentialTransferMultipleFilesWork::Create(transfer, package->SequentialFiles()));
    }
    if (!package->ParallelFiles().empty()) {
        steps.push_back(LazyParallelTransferMultipleFilesWork::Create(transfer));
    }
    return detail::MakeComposite<TransferMultipleFilesWork>(std::move(steps), std::move(transfer));
}

TransferMultipleFilesWork::TransferMultipleFilesWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::size_t reserve)
    : TransferWork(std::move(transfer)),
      SequentialWork(CompletionLogger(LogLevel::Routine), reserve) {}

void TransferMultipleFilesWork::Describe(boost::property_tree::ptree& tree) const {
    DescribeNamed(tree, "TransferMultipleFilesWork", TransferDescription::IdOnly);
}

// ConstructFromPackageWork

template <class Tree>
std::shared_ptr<ConstructFromPackageWork<Tree>> ConstructFromPackageWork<Tree>::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork) {
    return detail::MakeWork<ConstructFromPackageWork>(std::move(transfer), std::move(deferredWork));
}

template <class Tree>
ConstructFromPackageWork<Tree>::ConstructFromPackageWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork)
    : TransferStepWork(std::move(transfer), Tree::kConstructName, TransferDescription::Full,
                       LogLevel::Routine),
      deferredWork_(std::move(deferredWork)) {}

// Builds the file works when run rather than up front, because they need the package and throw
// without one or without files. Those exceptions and a DeferredWork that already has its work both
// come back as an Internal error.
template <class Tree>
WorkStatus ConstructFromPackageWork<Tree>::ExecuteTask() {
    try {
        auto work = Tree::FileLayer::Create(transfer_);
        if (deferredWork_->AssignWork(std::move(work))) return WorkStatus(WorkResult::Success);
        return WorkStatus(
            WorkResult::Error,
            TransferErrorData::Create(TransferError::Internal,
                                      std::string(Tree::kConstructName) +
                                          "::ExecuteTask failed; DeferredWork already assigned"));
    } catch (...) {
        // A package without files cannot be transferred: an inconsistency, not a file error.
        return WorkStatus(
            WorkResult::Error,
            TransferExceptionData::Create(TransferError::Internal, std::current_exception()));
    }
}

// The template members are defined in this source file, so other sources can link against just the
// trees named here; a new tree needs its own three lines.
template class SingleFileWork<DownloadTree>;
template class SingleFileWork<VerifyTree>;
template class LazyParallelFilesWork<DownloadTree>;
template class LazyParallelFilesWork<VerifyTree>;
template class ConstructFromPackageWork<DownloadTree>;
template class ConstructFromPackageWork<VerifyTree>;

}  // namespace qrn
