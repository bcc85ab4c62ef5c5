/*
 * Checks that the package files on disk carry a signature made with one of the transfer's public
 * keys. The package work hands out one child per file, in the manifest's order, and each child
 * opens its file, compares the size with the manifest and then verifies the signature over the
 * content. A missing package, a wrong size and a signature that is not valid all end in an error
 * status. The transfer must have its package by the time the first child is asked for.
 */
#include "detail/SignatureWorks.h"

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

#include "detail/MakeWork.h"

namespace qrn {

namespace {

WorkStatus Unavailable(const std::string& message) {
    return WorkStatus(WorkResult::Error,
                      TransferRefusalData::Create(TransferError::PackageUnavailable, message));
}

}  // namespace

// VerifyFileSignatureWork

std::shared_ptr<VerifyFileSignatureWork> VerifyFileSignatureWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer,
    std::shared_ptr<const FileManifest> fileManifest) {
    return detail::MakeWork<VerifyFileSignatureWork>(std::move(transfer), std::move(fileManifest));
}

VerifyFileSignatureWork::VerifyFileSignatureWork(std::shared_ptr<TransferWorkInterface> transfer,
                                                 std::shared_ptr<const FileManifest> fileManifest)
    : TransferStepWork(std::move(transfer), "VerifyFileSignatureWork", TransferDescription::IdOnly,
                       LogLevel::Notable),
      fileManifest_(std::move(fileManifest)) {}

// The path is left out for the child that was made without a manifest, so describing that child
// does not dereference null.
void VerifyFileSignatureWork::DescribeMore(boost::property_tree::ptree& tree) const {
    if (fileManifest_) tree.put("path", fileManifest_->Path());
}

WorkStatus VerifyFileSignatureWork::ExecuteTask() {
    // VerifyPackageSignaturesWork passes null on purpose when the transfer has no package; this is
    // where that becomes an error.
    if (!fileManifest_) {
        return WorkStatus(WorkResult::Error,
                          TransferErrorData::Create(TransferError::Internal,
                                                    "VerifyFileSignatureWork has no package"));
    }
    if (Interrupted()) return WorkStatus(WorkResult::Interrupted);
    return RunFileStep([this] {
        const auto& keys = transfer_->ParamsUnsafe().publicKeys;
        const FileManifest& manifest = *fileManifest_;
        const std::string& path = manifest.Path();
        const std::string& dest = transfer_->ParamsUnsafe().destPath;
        auto file = transfer_->Behavior().filesystem.OpenSharedFile(
            dest, path, file::OpenType::OpenExisting, false);
        const std::uint64_t size = file->Size();
        // The size comes first because it costs no read of the content. It also names the mismatch
        // plainly, where a cut-off file would otherwise be told as a bad signature.
        if (size != manifest.FileSize()) {
            return Unavailable("package file " + path + " has " + std::to_string(size) +
                               " bytes, not the " + std::to_string(manifest.FileSize()) +
                               " its manifest lists");
        }
        // Starts as a failing value: should the callback below not run, the file is refused and
        // not passed.
        auto check = ed25519::SignatureCheck::Missing;
        // An empty file has no last byte: size - 1 would wrap around to the largest 64-bit number.
        // A file of 10 bytes is mapped from 0 to 9, both included.
        if (size == 0) {
            check = ed25519::Verify(keys, nullptr, 0, manifest.EdSignature());
        } else {
            // One pass over the mapped file; no copy in memory.
            file->CreateMemoryMap(0, size - 1)
                ->ProcessAll([&](const std::uint8_t* bytes, std::size_t count) {
                    // The signature covers the whole content, so one call has to see all of it.
                    // Fed piece by piece, each call would check a fragment and overwrite the
                    // result of the one before.
                    check = ed25519::Verify(keys, bytes, count, manifest.EdSignature());
                });
        }
        if (check != ed25519::SignatureCheck::Valid) {
            return Unavailable("package file " + path + " is not signed by a trusted publisher: " +
                               ed25519::Describe(check));
        }
        return WorkStatus(WorkResult::Success);
    });
}

// VerifyPackageSignaturesWork

std::shared_ptr<VerifyPackageSignaturesWork> VerifyPackageSignaturesWork::Create(
    std::shared_ptr<TransferWorkInterface> transfer) {
    return detail::MakeWork<VerifyPackageSignaturesWork>(std::move(transfer));
}

VerifyPackageSignaturesWork::VerifyPackageSignaturesWork(
    std::shared_ptr<TransferWorkInterface> transfer)
    : PackageFilesWork(std::move(transfer), "VerifyPackageSignaturesWork") {}

std::shared_ptr<Work> VerifyPackageSignaturesWork::ConstructNextChild() {
    // With three files, 0 to 2 give a child each and 3 gives null, which ends the list. A package
    // without files gives null at once.
    const std::uint64_t i = Constructed();
    // Taken once and kept, so that the children all come from the same package and the index stays
    // valid for its file list.
    if (i == 0) package_ = transfer_->Package();
    if (!package_) {
        // A child that fails: without a package nothing may pass as checked.
        return i == 0 ? VerifyFileSignatureWork::Create(transfer_, nullptr) : nullptr;
    }
    const auto& files = package_->Files();
    if (i >= files.size()) return nullptr;
    return VerifyFileSignatureWork::Create(transfer_, files[i]);
}

}  // namespace qrn
