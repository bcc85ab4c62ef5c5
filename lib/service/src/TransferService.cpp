#include "qrn/events/TransferService.h"

#include "TransferServiceImpl.h"

namespace qrn {

// Everything but the two short overloads (inline in the header) is forwarded unchanged.

namespace {

// Settings that would make every request fail are refused before anything starts.
std::unique_ptr<TransferServiceImpl> CreateImpl(const TransferConfig& config) {
    CheckUrlScheme(config.urlScheme);
    return std::make_unique<TransferServiceImpl>(config);
}

}  // namespace

TransferService::TransferService(const TransferConfig& config) : impl(CreateImpl(config)) {}

TransferService::~TransferService() = default;

TransferStatus TransferService::InitializeTransfer(const std::string& partnerId,
                                                   const std::string& packageId,
                                                   const std::string& versionId) {
    return impl->InitializeTransfer(partnerId, packageId, versionId);
}

bool TransferService::CanTransferTo(const std::string& transferId,
                                    const std::string& destPath) const {
    return impl->CanTransferTo(transferId, destPath);
}

bool TransferService::CopyFromSource(const std::string& transferId, const std::string& sourcePath,
                                     const std::string& destPath) const {
    return impl->CopyFromSource(transferId, sourcePath, destPath);
}

TransferStatus TransferService::StartTransfer(const std::string& transferId,
                                              const std::string& destPath) {
    return impl->StartTransfer(transferId, destPath);
}

TransferStatus TransferService::GetTransferStatus(const std::string& transferId) const {
    return impl->GetTransferStatus(transferId);
}

TransferStatus TransferService::PauseTransfer(const std::string& transferId) {
    return impl->PauseTransfer(transferId);
}

TransferStatus TransferService::ResumeTransfer(const std::string& transferId) {
    return impl->ResumeTransfer(transferId);
}

TransferStatus TransferService::RetryTransfer(const std::string& transferId) {
    return impl->RetryTransfer(transferId);
}

TransferStatus TransferService::SuspendTransfer(const std::string& transferId) {
    return impl->SuspendTransfer(transferId);
}

TransferStatus TransferService::RestoreTransfer(const std::string& transferId) {
    return impl->RestoreTransfer(transferId);
}

TransferStatus TransferService::CancelTransfer(const std::string& transferId, bool deleteFiles) {
    return impl->CancelTransfer(transferId, deleteFiles);
}

TransferStatus TransferService::InitializeVerifyTransfer(const std::string& partnerId,
                                                         const std::string& packageId,
                                                         const std::string& versionId) {
    return impl->InitializeVerifyTransfer(partnerId, packageId, versionId);
}

std::string TransferService::GetNodeStatistics(const std::string& transferId) const {
    return impl->GetNodeStatistics(transferId);
}

}  // namespace qrn
