/*
 * Verifies the files of a package that are already on disk. A construction task builds the
 * parallel work for the package and puts it into a deferred work. The parallel work then makes one
 * sequential work per file, on demand, and each of these opens its file, checks the chunks and
 * closes it. The steps of one file share a single file record, through which the open file reaches
 * the later steps. The package must be known and have files before the construction task runs.
 */
#include "qrn/works/VerifyWorks.h"

#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/SharedFile.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/work/DeferredWork.h"
#include "qrn/works/ChunkVerifyWorks.h"
#include "qrn/works/FileTransferWorks.h"
#include "qrn/works/TransferSharedFileData.h"

namespace qrn {

// VerifySingleFileWork

std::shared_ptr<VerifySingleFileWork> VerifySingleFileWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest) {
    std::shared_ptr<VerifySingleFileWork> work(
        new VerifySingleFileWork(std::move(transfer), std::move(fileManifest)));
    // The shared pointer already owns the work here, so an exception thrown while the children are
    // added still frees it.
    work->ConstructChildren();
    return work;
}

// The transfer is copied into the base, not moved, because the logger call after it still
// dereferences the parameter. The record is built through this->fileManifest, as the parameter of
// that name has been moved from by then; the member must therefore be initialised before fileData.
VerifySingleFileWork::VerifySingleFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                                           std::shared_ptr<const FileManifest> fileManifest)
    : TransferWork(transfer),
      SequentialWork(CompletionLogger(*transfer, true), 3),
      fileManifest(std::move(fileManifest)),
      fileData(TransferSharedFileData::Create(this->fileManifest->Path(),
                                              this->fileManifest->FileSize())) {}

// The order of the children matters: the chunk checks need the file that the first step opens, and
// the close may only follow them.
void VerifySingleFileWork::ConstructChildren() {
    AddWorkToSequence(OpenExistingFileWork::Create(transfer, fileData));
    // An empty file has no chunks, so it gets two children instead of three. Opening it still
    // shows whether it exists.
    if (fileData->fileSize != 0) {
        AddWorkToSequence(
            LazyParallelVerifyMultipleChunksWork::Create(transfer, fileManifest, fileData));
    }
    AddWorkToSequence(CloseFileWork::Create(transfer, fileData));
}

void VerifySingleFileWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "VerifySingleFileWork");
    DescribeTransfer(tree, true);
    fileData->Describe(tree);
}

void VerifySingleFileWork::Reset() {
    SequentialWork::Reset();
    // The children share this record, so it stays and only its file is let go; the open step
    // provides a new one on the next run.
    fileData->file.reset();
}

// LazyParallelVerifyMultipleFilesWork

std::shared_ptr<LazyParallelVerifyMultipleFilesWork> LazyParallelVerifyMultipleFilesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return std::shared_ptr<LazyParallelVerifyMultipleFilesWork>(
        new LazyParallelVerifyMultipleFilesWork(std::move(transfer)));
}

LazyParallelVerifyMultipleFilesWork::LazyParallelVerifyMultipleFilesWork(
    std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer),
      LazyParallelWork(CompletionLogger(*transfer, true),
                       static_cast<std::size_t>(transfer->Behavior().config.maxParallelWorks)),
      package(transfer->Package()) {
    // The null test has to come first, since Files() is called through the pointer. A package
    // without files is refused rather than counted as verified.
    if (!package || package->Files().empty()) {
        throw std::logic_error(
            "LazyParallelVerifyMultipleFilesWork constructed with empty package");
    }
}

void LazyParallelVerifyMultipleFilesWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "LazyParallelVerifyMultipleFilesWork");
    DescribeTransfer(tree, true);
}

// The number of children built so far serves as the index of the next file. With three files,
// counts 0, 1 and 2 each give a work, and count 3 gives null, which says that there are no more.
// This holds only while each call that returns a work raises the count by one.
std::shared_ptr<Work> LazyParallelVerifyMultipleFilesWork::ConstructNextChild() {
    const auto& files = package->Files();
    const std::uint64_t i = Constructed();
    if (i >= files.size()) return nullptr;
    return VerifySingleFileWork::Create(transfer, files[i]);
}

// ConstructVerifyFromPackageWork

std::shared_ptr<ConstructVerifyFromPackageWork> ConstructVerifyFromPackageWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork) {
    return std::shared_ptr<ConstructVerifyFromPackageWork>(
        new ConstructVerifyFromPackageWork(std::move(transfer), std::move(deferredWork)));
}

ConstructVerifyFromPackageWork::ConstructVerifyFromPackageWork(
    std::shared_ptr<TransferWorkInterface> transfer, std::shared_ptr<DeferredWork> deferredWork)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, false)),
      deferredWork(std::move(deferredWork)) {}

void ConstructVerifyFromPackageWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "ConstructVerifyFromPackageWork");
    DescribeTransfer(tree, false);
}

WorkStatus ConstructVerifyFromPackageWork::ExecuteTask() {
    // Creating the parallel work throws for a missing or empty package. The catch below turns
    // that, like any other exception here, into an Error status that carries the exception.
    try {
        auto work = LazyParallelVerifyMultipleFilesWork::Create(transfer);
        // A false result means that the deferred work already had its work, so running this task
        // twice on the same one gives an Internal error instead of passing unnoticed.
        if (deferredWork->AssignWork(std::move(work))) return WorkStatus(WorkResult::Success);
        return WorkStatus(WorkResult::Error,
                          TransferErrorData::Create(TransferError::Internal,
                                                    "ConstructVerifyFromPackageWork::ExecuteTask "
                                                    "failed; DeferredWork already assigned"));
    } catch (...) {
        return WorkStatus(
            WorkResult::Error,
            TransferExceptionData::Create(TransferError::Internal, std::current_exception()));
    }
}

}  // namespace qrn
