#pragma once

#include "qrn/updater/lumivo/LumivoUpdaterMessages.h"
#include "qrn/updater/posix/UpdaterApplication.h"

namespace qrn::updater::lumivo::posix {

// The Lumivo edition: installs "Lumivo Update.app" below "Marrick/Lumivo Update/ZRV".
class LumivoUpdaterApplication : public updater::posix::UpdaterApplication {
public:
    LumivoUpdaterApplication();

    const UpdaterMessages& Messages() const override { return messages_; }

private:
    LumivoUpdaterMessages messages_;
};

}  // namespace qrn::updater::lumivo::posix
