/*
 * Creates the two starting forms of a status, filling identifiers not yet known with a shared
 * placeholder.
 */
#include "qrn/events/TransferStatus.h"

#include "qrn/common/Uninitialized.h"

namespace qrn {

const std::string TransferStatus::Uninitialized = kUninitialized;

// Describes an error with no transfer behind it, so the state is Unknown and transferId is not set
// here.
TransferStatus::TransferStatus(TransferError error)
    : partnerId(Uninitialized),
      packageId(Uninitialized),
      versionId(Uninitialized),
      destPath(Uninitialized),
      state(TransferState::Unknown),
      error(error) {}

TransferStatus::TransferStatus(const std::string& transferId, TransferState state)
    : transferId(transferId),
      partnerId(Uninitialized),
      packageId(Uninitialized),
      versionId(Uninitialized),
      state(state),
      error(TransferError::None) {}

}  // namespace qrn
