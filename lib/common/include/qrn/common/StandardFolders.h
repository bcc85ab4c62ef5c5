#pragma once

#include <string>

namespace qrn {

// Which domain a standard folder belongs to.
enum class ResourceDomain {
    Local = 0,  // the machine-wide domain
    User = 1,   // the current user's domain
};

// The application-data folder of the domain: the user's $XDG_DATA_HOME (else ~/.local/share),
// or the first entry of $XDG_DATA_DIRS (else /usr/local/share). Empty when there is no home.
std::string GetApplicationDataPath(ResourceDomain domain);

// Makes the missing folders of the absolute `path`, each with mode 0700 (data folders of the
// user stay the user's), and returns whether any was made. Throws std::system_error.
bool MakePrivateFolders(const std::string& path);

// The user's desktop: XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop. Empty without a home.
std::string GetDesktopPath();

}  // namespace qrn
