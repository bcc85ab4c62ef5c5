#pragma once

#include "qrn/updater/UpdaterMessages.h"

namespace qrn::updater::lumivo {

// The texts of the Lumivo edition. Thread-safe: holds only constants.
class LumivoUpdaterMessages : public UpdaterMessages {
public:
    // The host of the support site named in the error texts.
    static constexpr const char* kSupportHost = "support.lumivo.example";

    std::string Domain() const override;
    std::string FromTransferError(TransferError error) const override;
    std::string TitleFormat() const override;
    std::string ErrorTitleFormat() const override;
    std::string LaunchFormat() const override;
    std::string LaunchErrorFormat() const override;
};

}  // namespace qrn::updater::lumivo
