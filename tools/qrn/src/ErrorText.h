#pragma once

#include <string>

#include "qrn/events/TransferState.h"

namespace qrn::cli {

// The enumerator's name ("PackageUnavailable"). Thread-safe.
std::string ErrorName(TransferError error);
// What the error means, in plain words, for the person at the terminal. Thread-safe.
std::string ErrorMessage(TransferError error);
// The enumerator's name ("Transferring"). Thread-safe.
std::string StateName(TransferState state);

// The exit status of a transfer that failed with `error`: 10 + its number.
constexpr int ExitCodeFor(TransferError error) { return 10 + static_cast<int>(error); }
// The highest TransferError number; every number up to it that has a name is listed in --help.
constexpr int kLastTransferError = static_cast<int>(TransferError::DestinationInUse);

}  // namespace qrn::cli
