#pragma once

#include <cstdint>
#include <string>

#include "qrn/events/TransferState.h"

namespace qrn {

// A snapshot of one transfer as every contract operation returns it. A plain copyable value.
class TransferStatus {
public:
    // The placeholder for an identifier or path not known yet ("?").
    static const std::string Uninitialized;

    // A status that only carries an error: no transfer id, state Unknown, placeholders elsewhere.
    explicit TransferStatus(TransferError error);
    // A status for a known transfer before its parameters are filled in.
    TransferStatus(const std::string& transferId, TransferState state);

    // True when the state is Unknown, Suspended, Completed or Canceled.
    bool IsEnded() const { return IsEndedState(state); }

    bool operator==(const TransferStatus&) const = default;

    std::string transferId;
    std::string partnerId;
    std::string packageId;
    std::string versionId;
    std::string destPath;
    TransferState state;
    TransferError error;
    bool retryable = false;  // the error may be retried
    // What went wrong, in plain words, when the failing step knew (a manifest's defect, the
    // path that could not be written); empty otherwise.
    std::string errorCause;
    std::string runPath;                 // only reported in state Completed
    std::uint64_t transferredBytes = 0;  // received from the network
    std::uint64_t progressBytes = 0;     // counted toward the progress bar; may go down
    std::uint64_t verifiedBytes = 0;
    std::uint64_t totalBytes = 0;
    std::uint64_t transferRate = 0;      // bytes per second
    std::int32_t secondsRemaining = -1;  // -1 when unknown
};

}  // namespace qrn
