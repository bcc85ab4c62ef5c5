#pragma once

#include <string>

#include "qrn/updater/UpdaterParams.h"

namespace qrn::updater {

// The arguments passed to the download manager: every piece begins with a space and every value
// is shell-quoted, so the launcher can split them back without a shell. `language` is the
// interface language; `skinRunPath` the run path of the completed skin transfer.
std::string DownloadManagerCommandLine(const UpdaterParams& params, const std::string& language,
                                       const std::string& skinRunPath);

}  // namespace qrn::updater
