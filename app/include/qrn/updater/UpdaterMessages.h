#pragma once

#include <string>

#include "qrn/events/TransferState.h"

namespace qrn::updater {

// The user-facing texts of one edition. Every text is a message identifier of the catalog and
// is translated before it is shown; "{1}" stands for the display name.
class UpdaterMessages {
public:
    virtual ~UpdaterMessages() = default;
    virtual std::string Domain() const = 0;
    virtual std::string FromTransferError(TransferError error) const = 0;
    virtual std::string TitleFormat() const = 0;
    virtual std::string ErrorTitleFormat() const = 0;
    virtual std::string LaunchFormat() const = 0;
    virtual std::string LaunchErrorFormat() const = 0;
};

}  // namespace qrn::updater
