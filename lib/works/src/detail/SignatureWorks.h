#pragma once

#include <memory>

#include "detail/PackageFilesWork.h"
#include "detail/TransferStepWork.h"
#include "detail/TransferWork.h"

namespace qrn {

class FileManifest;
class PackageManifest;

// Checks one file on disk against the publisher's Ed25519 signature in its manifest, under the
// configured trusted keys. The file is read once through a map; a missing, malformed or
// non-matching signature fails the transfer with PackageUnavailable, never with a retry. A check
// under way finishes its file when interrupted; nothing else is started.
class VerifyFileSignatureWork : public TransferStepWork {
public:
    static std::shared_ptr<VerifyFileSignatureWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const FileManifest> fileManifest);

    WorkStatus ExecuteTask() override;

protected:
    friend struct detail::WorkAccess;
    VerifyFileSignatureWork(std::shared_ptr<TransferWorkInterface> transfer,
                            std::shared_ptr<const FileManifest> fileManifest);
    // "path".
    void DescribeMore(boost::property_tree::ptree& tree) const override;

private:
    const std::shared_ptr<const FileManifest> fileManifest_;
};

// The signature check of every file of the package, at most maxParallelWorks at once. Placed
// after the files are complete and their chunks verified, before anything is made executable.
class VerifyPackageSignaturesWork : public PackageFilesWork {
public:
    static std::shared_ptr<VerifyPackageSignaturesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    std::shared_ptr<Work> ConstructNextChild() override;

protected:
    friend struct detail::WorkAccess;
    explicit VerifyPackageSignaturesWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    // Taken when the first child is built: the tree exists before the package is known.
    std::shared_ptr<const PackageManifest> package_;
};

}  // namespace qrn
