#pragma once

#include <memory>

#include "qrn/work/LazyParallelWork.h"
#include "qrn/work/SequentialWork.h"
#include "qrn/work/SimpleWork.h"
#include "qrn/works/TransferWork.h"

namespace qrn {

class DeferredWork;
class FileManifest;
class PackageManifest;
class TransferSharedFileData;

// One file already on disk: open it (it must exist at its size), verify its chunks, close it.
class VerifySingleFileWork : public TransferWork, public SequentialWork {
public:
    static std::shared_ptr<VerifySingleFileWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<const FileManifest> fileManifest);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    // The sequence's reset, then the record's file is cleared.
    void Reset() override;

protected:
    VerifySingleFileWork(std::shared_ptr<TransferWorkInterface> transfer,
                         std::shared_ptr<const FileManifest> fileManifest);

private:
    void ConstructChildren();

    const std::shared_ptr<const FileManifest> fileManifest;
    const std::shared_ptr<TransferSharedFileData> fileData;
};

// Every file of the package, run file included, at most maxParallelWorks at once.
class LazyParallelVerifyMultipleFilesWork : public TransferWork, public LazyParallelWork {
public:
    // std::logic_error for a package without files.
    static std::shared_ptr<LazyParallelVerifyMultipleFilesWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    std::shared_ptr<Work> ConstructNextChild() override;

protected:
    explicit LazyParallelVerifyMultipleFilesWork(std::shared_ptr<TransferWorkInterface> transfer);

private:
    const std::shared_ptr<const PackageManifest> package;
};

// Puts the verify file layer into the deferred work once the package is known.
class ConstructVerifyFromPackageWork : public TransferWork, public SimpleWork {
public:
    static std::shared_ptr<ConstructVerifyFromPackageWork> Create(
        std::shared_ptr<TransferWorkInterface> transfer,
        std::shared_ptr<DeferredWork> deferredWork);

    void Describe(boost::property_tree::ptree& tree) const override;
    using Work::Describe;
    WorkStatus ExecuteTask() override;
    void InterruptTask() override {}

protected:
    ConstructVerifyFromPackageWork(std::shared_ptr<TransferWorkInterface> transfer,
                                   std::shared_ptr<DeferredWork> deferredWork);

private:
    const std::shared_ptr<DeferredWork> deferredWork;
};

}  // namespace qrn
