#include "qrn/works/SignatureWorks.h"

#include <boost/property_tree/ptree.hpp>

#include "qrn/events/TransferBehavior.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/events/TransferWorkInterface.h"
#include "qrn/file/Filesystem.h"
#include "qrn/file/MemoryMappedData.h"
#include "qrn/file/SharedFile.h"
#include "qrn/manifest/Ed25519.h"
#include "qrn/manifest/FileManifest.h"
#include "qrn/manifest/PackageManifest.h"
#include "qrn/manifest/TransferParams.h"

namespace qrn {

namespace {

WorkStatus Unavailable(const std::string& message) {
    return WorkStatus(WorkResult::Error,
                      TransferErrorData::Create(TransferError::PackageUnavailable, message));
}

}  // namespace

// VerifyFileSignatureWork

std::shared_ptr<VerifyFileSignatureWork> VerifyFileSignatureWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest) {
    return std::shared_ptr<VerifyFileSignatureWork>(
        new VerifyFileSignatureWork(std::move(transfer), std::move(fileManifest)));
}

VerifyFileSignatureWork::VerifyFileSignatureWork(std::shared_ptr<TransferWorkInterface> transfer,
                                                 std::shared_ptr<const FileManifest> fileManifest)
    : TransferWork(transfer),
      SimpleWork(CompletionLogger(*transfer, true)),
      fileManifest(std::move(fileManifest)) {}

void VerifyFileSignatureWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "VerifyFileSignatureWork");
    DescribeTransfer(tree, true);
    if (fileManifest) tree.put("path", fileManifest->Path());
}

WorkStatus VerifyFileSignatureWork::ExecuteTask() {
    if (!fileManifest) {
        return WorkStatus(WorkResult::Error,
                          TransferErrorData::Create(TransferError::Internal,
                                                    "VerifyFileSignatureWork has no package"));
    }
    if (Interrupted()) return WorkStatus(WorkResult::Interrupted);
    const auto& keys = transfer->Behavior().config.publicEdKeys;
    const std::string& path = fileManifest->Path();
    try {
        const std::string& dest = transfer->ParamsUnsafe().destPath;
        auto file = transfer->Behavior().filesystem.OpenSharedFile(
            dest, path, file::OpenType::OpenExisting, false);
        const std::uint64_t size = file->Size();
        if (size != fileManifest->FileSize()) {
            return Unavailable("package file " + path + " has " + std::to_string(size) +
                               " bytes, not the " + std::to_string(fileManifest->FileSize()) +
                               " its manifest lists");
        }
        auto check = ed25519::SignatureCheck::Missing;
        if (size == 0) {
            check = ed25519::Verify(keys, nullptr, 0, fileManifest->EdSignature());
        } else {
            // One pass over the mapped file; no copy in memory.
            file->CreateMemoryMap(0, size - 1)
                ->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
                    check = ed25519::Verify(keys, bytes, count, fileManifest->EdSignature());
                });
        }
        if (check != ed25519::SignatureCheck::Valid) {
            return Unavailable("package file " + path + " is not signed by a trusted publisher: " +
                               ed25519::Describe(check));
        }
        return WorkStatus(WorkResult::Success);
    } catch (...) {
        return FileExceptionStatus(std::current_exception());
    }
}

// VerifyPackageSignaturesWork

std::shared_ptr<VerifyPackageSignaturesWork> VerifyPackageSignaturesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return std::shared_ptr<VerifyPackageSignaturesWork>(
        new VerifyPackageSignaturesWork(std::move(transfer)));
}

VerifyPackageSignaturesWork::VerifyPackageSignaturesWork(
    std::shared_ptr<TransferWorkInterface> transfer)
    : TransferWork(transfer),
      LazyParallelWork(CompletionLogger(*transfer, true),
                       static_cast<std::size_t>(transfer->Behavior().config.maxParallelWorks)) {}

void VerifyPackageSignaturesWork::Describe(boost::property_tree::ptree& tree) const {
    tree.put("name", "VerifyPackageSignaturesWork");
    DescribeTransfer(tree, true);
}

std::shared_ptr<Work> VerifyPackageSignaturesWork::ConstructNextChild() {
    const std::uint64_t i = Constructed();
    if (i == 0) package = transfer->Package();
    if (!package) {
        // A child that fails: without a package nothing may pass as checked.
        return i == 0 ? VerifyFileSignatureWork::Create(transfer, nullptr) : nullptr;
    }
    const auto& files = package->Files();
    if (i >= files.size()) return nullptr;
    return VerifyFileSignatureWork::Create(transfer, files[i]);
}

}  // namespace qrn
