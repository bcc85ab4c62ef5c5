/*
 * Forwards the calls of the public TransferService to one TransferServiceImpl held in impl_, so
 * the class itself adds no logic or locking of its own. The settings are checked first and the
 * implementation is built after that, in the constructor. From then on arguments, results and
 * exceptions pass through as they are.
 */
#include "qrn/service/TransferService.h"

#include "TransferServiceImpl.h"

namespace qrn {

// Everything but the two short overloads (inline in the header) is forwarded unchanged.

namespace {

// Settings that would make every request fail are refused before anything starts.
std::unique_ptr<TransferServiceImpl> CreateImpl(const TransferConfig& config) {
    // The results of both checks are not looked at, so a refusal can only arrive as an exception.
    // They have to stay ahead of make_unique: the implementation's constructor already prunes
    // stored records and starts threads.
    CheckUrlScheme(config.urlScheme);
    CheckTlsMinVersion(config.tlsMinVersion);
    return std::make_unique<TransferServiceImpl>(config);
}

}  // namespace

TransferService::TransferService(const TransferConfig& config) : impl_(CreateImpl(config)) {}

// Defined here, where TransferServiceImpl is a complete type, so that destroying impl_ can run its
// destructor, which suspends the transfers.
TransferService::~TransferService() = default;

TransferStatus TransferService::InitializeTransfer(const std::string& partnerId,
                                                   const std::string& packageId,
                                                   const std::string& versionId) {
    return impl_->InitializeTransfer(partnerId, packageId, versionId);
}

bool TransferService::CanTransferTo(const std::string& transferId,
                                    const std::string& destPath) const {
    return impl_->CanTransferTo(transferId, destPath);
}

bool TransferService::CopyFromSource(const std::string& transferId, const std::string& sourcePath,
                                     const std::string& destPath) const {
    return impl_->CopyFromSource(transferId, sourcePath, destPath);
}

TransferStatus TransferService::StartTransfer(const std::string& transferId,
                                              const std::string& destPath) {
    return impl_->StartTransfer(transferId, destPath);
}

TransferStatus TransferService::GetTransferStatus(const std::string& transferId) const {
    return impl_->GetTransferStatus(transferId);
}

TransferStatus TransferService::PauseTransfer(const std::string& transferId) {
    return impl_->PauseTransfer(transferId);
}

TransferStatus TransferService::ResumeTransfer(const std::string& transferId) {
    return impl_->ResumeTransfer(transferId);
}

TransferStatus TransferService::RetryTransfer(const std::string& transferId) {
    return impl_->RetryTransfer(transferId);
}

TransferStatus TransferService::SuspendTransfer(const std::string& transferId) {
    return impl_->SuspendTransfer(transferId);
}

TransferStatus TransferService::RestoreTransfer(const std::string& transferId) {
    return impl_->RestoreTransfer(transferId);
}

// An id with no usable transfer still has an effect here: its stored record is deleted, although
// the returned state is Unknown.
TransferStatus TransferService::CancelTransfer(const std::string& transferId, bool deleteFiles) {
    return impl_->CancelTransfer(transferId, deleteFiles);
}

TransferStatus TransferService::InitializeVerifyTransfer(const std::string& partnerId,
                                                         const std::string& packageId,
                                                         const std::string& versionId) {
    return impl_->InitializeVerifyTransfer(partnerId, packageId, versionId);
}

// Ends the work but keeps impl_, so the object stays valid until its destructor suspends and stops
// once more.
void TransferService::Shutdown() { impl_->Shutdown(); }

std::string TransferService::GetNodeStatistics(const std::string& transferId) const {
    return impl_->GetNodeStatistics(transferId);
}

}  // namespace qrn
