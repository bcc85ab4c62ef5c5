/*
 * Turns the updater's parameters into one line of options. Values that may differ by language are
 * resolved for the given language first; -package, -name and -folder are written even when the
 * result is empty, the others only when there is something to pass.
 */
#include "qrn/updater/DownloadManagerCommandLine.h"

#include "qrn/common/Path.h"
#include "qrn/common/Uninitialized.h"
#include "qrn/file/posix/Shell.h"

namespace qrn::updater {

std::string DownloadManagerCommandLine(const UpdaterParams& params, const std::string& language,
                                       const std::string& skinRunPath) {
    using file::posix::Shell;
    std::string line;
    if (!params.manifestHost.empty()) line += " -host " + Shell::Escape(params.manifestHost);
    if (!params.partnerId.empty()) line += " -id " + Shell::Escape(params.partnerId);
    line += " -package " + Shell::Escape(params.PackageId(language));
    line += " -name " + Shell::Escape(params.GameName(language));
    line += " -folder " + Shell::Escape(params.Folder(language));
    if (!params.languages.empty() && !language.empty()) {
        line += " -locale " + Shell::Escape(language);
    }
    if (params.PackageVersionId() != kUninitialized) {
        line += " -version " + Shell::Escape(params.PackageVersionId());
    }
    if (!skinRunPath.empty()) {
        line += " -skin " + Shell::Escape(file::Path::Append(params.SkinId(language), skinRunPath));
    }
    // -9 is what the UpdaterParams constructor sets, so only another value is passed; 0 gives "
    // -log 0".
    if (params.logEventTypes != -9) line += " -log " + std::to_string(params.logEventTypes);
    return line;
}

}  // namespace qrn::updater
